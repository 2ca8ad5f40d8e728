#pragma once

// The keys of a room's timeline lists, one row per event. A list is the
// room's timeline (second key part empty) or its unsent events ("SENDING").
// Each event has a position: the list in position order is newest first, so
// an event put at the front gets the position below the first, one put at
// the end the one above the last. Adding, moving or removing an event
// touches its own rows and the list's ends, whatever the list's length.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

namespace matrix::timeline_keys {

// The position of the first event of a new list; positions count down from
// here for events put at the front and up for those put at the end.
inline constexpr std::int64_t kFirstPosition = 4'000'000'000'000'000'000;

// "room id|list": the list's ends {"first", "last"}.
std::string listKey(const std::string& roomId, const std::string& list);
// "room id|list|position": the event id at a position (19 digits, so that
// keys sort as positions do).
std::string rowKey(const std::string& roomId, const std::string& list, std::int64_t position);
// "room id|list|event id": the position of an event in the list.
std::string positionKey(const std::string& roomId, const std::string& list,
                        const std::string& eventId);
// The keys of the list's rows: [first, second).
std::pair<std::string, std::string> rowRange(const std::string& roomId, const std::string& list);

std::string encodePosition(std::int64_t position);
// Throws std::invalid_argument on anything encodePosition does not write.
std::int64_t decodePosition(const std::string& text);

// The events a stored event row relates to (the one it edits, reacts to or
// answers): kept while the row is kept, when their own list is dropped.
std::vector<std::string> relatedEventIds(const nlohmann::json& eventRow);

}  // namespace matrix::timeline_keys
