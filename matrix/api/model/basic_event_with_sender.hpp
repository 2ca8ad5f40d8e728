#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"

namespace matrix {

class BasicEventWithSender : public BasicEvent {
 public:
  BasicEventWithSender(std::string type, nlohmann::json content, std::string senderId);

  std::string senderId;  // "sender", a Matrix user id

  // Throws TypeError when "sender", "type" or "content" is unusable.
  static BasicEventWithSender fromJson(const nlohmann::json& json);
  static BasicEventWithSender fromJson(nlohmann::json&& json);

  nlohmann::json toJson() const override;
};

}  // namespace matrix
