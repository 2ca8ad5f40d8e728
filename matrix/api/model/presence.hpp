#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event_with_sender.hpp"
#include "matrix/api/model/presence_content.hpp"

namespace matrix {

// An "m.presence" event of a sync answer, with its content parsed.
class Presence : public BasicEventWithSender {
 public:
  Presence(std::string type, nlohmann::json content, std::string senderId);

  PresenceContent presence;  // read from content; toJson writes content as received

  static Presence fromJson(const nlohmann::json& json);
  static Presence fromJson(nlohmann::json&& json);
};

}  // namespace matrix
