#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event_with_sender.hpp"

namespace matrix {

// The form of invite and knock state, and the base of full room events.
class StrippedStateEvent : public BasicEventWithSender {
 public:
  StrippedStateEvent(std::string type, nlohmann::json content, std::string senderId,
                     std::optional<std::string> stateKey = std::nullopt);

  std::optional<std::string> stateKey;

  // A state key that is no text is logged and dropped; none is written as null.
  static constexpr auto fields = record::extend<BasicEventWithSender>(
      "StrippedStateEvent",
      record::orNull(record::lenient("state_key", &StrippedStateEvent::stateKey)));

  bool operator==(const StrippedStateEvent&) const = default;

 protected:
  StrippedStateEvent() = default;
  friend struct record::Access;
};

}  // namespace matrix
