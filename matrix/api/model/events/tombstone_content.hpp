#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace matrix {

class BasicEvent;

// The content of "m.room.tombstone".
struct TombstoneContent {
  std::string body;             // "" when not given
  std::string replacementRoom;  // the id of the room that replaces this one; "" when not given

  static TombstoneContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

// Reads the event's content; the event type is not looked at.
TombstoneContent parsedTombstoneContent(const BasicEvent& event);

}  // namespace matrix
