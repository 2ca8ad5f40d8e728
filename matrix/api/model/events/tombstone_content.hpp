#pragma once

#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

class BasicEvent;

// The content of "m.room.tombstone"; never fails to read.
struct TombstoneContent {
  std::string body;             // "" when not given
  std::string replacementRoom;  // the id of the room that replaces this one; "" when not given

  static constexpr auto fields =
      record::fields("TombstoneContent", record::expected("body", &TombstoneContent::body),
                     record::expected("replacement_room", &TombstoneContent::replacementRoom));

  bool operator==(const TombstoneContent&) const = default;
};

// Reads the event's content; the event type is not looked at.
TombstoneContent parsedTombstoneContent(const BasicEvent& event);

}  // namespace matrix
