/*
 * Adds a sender to the basic event. The field table extends that of BasicEvent, so "type",
 * "content" and "sender" are all required.
 */
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"

namespace matrix {

class BasicEventWithSender : public BasicEvent {
 public:
  BasicEventWithSender(std::string type, nlohmann::json content, std::string senderId);

  std::string senderId;  // a Matrix user id

  static constexpr auto fields = record::extend<BasicEvent>(
      "BasicEventWithSender", record::required("sender", &BasicEventWithSender::senderId));

  bool operator==(const BasicEventWithSender&) const = default;

 protected:
  // Protected, so outside callers must give all three values; record::Access gets in as a friend.
  BasicEventWithSender() = default;
  friend struct record::Access;
};

}  // namespace matrix
