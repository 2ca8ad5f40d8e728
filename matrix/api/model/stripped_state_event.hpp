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

  // "state_key"; read leniently: a value that is no text is logged and dropped.
  std::optional<std::string> stateKey;

  static StrippedStateEvent fromJson(const nlohmann::json& json);
  static StrippedStateEvent fromJson(nlohmann::json&& json);

  // Always writes "state_key", as null when there is none.
  nlohmann::json toJson() const override;
};

}  // namespace matrix
