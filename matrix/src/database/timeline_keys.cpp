/*
 * Builds and parses the text keys under which a timeline list's ends, rows and event positions are
 * stored, and picks related event ids out of a stored event's JSON. Row keys carry the position
 * zero-padded to a fixed width, so plain text order equals numeric order and rowRange can bound a
 * whole list with two strings. The functions keep no state; bad positions throw, while JSON of an
 * unexpected shape just yields fewer ids.
 */
#include "matrix/src/database/timeline_keys.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "matrix/src/database/tuple_key.hpp"

namespace matrix::timeline_keys {

namespace {
// The largest int64 has 19 digits, so the padding count in encodePosition cannot go below zero.
constexpr std::size_t kPositionDigits = 19;
}  // namespace

std::string listKey(const std::string& roomId, const std::string& list) {
  return TupleKey(roomId, list).toString();
}

std::string encodePosition(std::int64_t position) {
  if (position < 0) throw std::invalid_argument("A timeline position is never negative");
  std::string digits = std::to_string(position);
  // 42 becomes seventeen zeros followed by "42".
  return std::string(kPositionDigits - digits.size(), '0') + digits;
}

std::int64_t decodePosition(const std::string& text) {
  std::int64_t position = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), position);
  // Nineteen 9s overflow and set the error; a bare "42" parses but fails the length check.
  if (error != std::errc() || end != text.data() + text.size() || text.size() != kPositionDigits) {
    throw std::invalid_argument("Invalid timeline position in database");
  }
  return position;
}

std::string rowKey(const std::string& roomId, const std::string& list, std::int64_t position) {
  return TupleKey(roomId, list, encodePosition(position)).toString();
}

std::string positionKey(const std::string& roomId, const std::string& list,
                        const std::string& eventId) {
  return TupleKey(roomId, list, eventId).toString();
}

std::pair<std::string, std::string> rowRange(const std::string& roomId, const std::string& list) {
  const auto prefix = listKey(roomId, list) + "|";
  // Every row key is the prefix and digits; ":" sorts right after "9".
  return {prefix + "0", prefix + ":"};
}

std::vector<std::string> relatedEventIds(const nlohmann::json& eventRow) {
  std::vector<std::string> ids;
  if (!eventRow.is_object()) return ids;
  const auto content = eventRow.find("content");
  if (content == eventRow.end() || !content->is_object()) return ids;
  const auto relation = content->find("m.relates_to");
  if (relation == content->end() || !relation->is_object()) return ids;
  if (const auto id = relation->find("event_id"); id != relation->end() && id->is_string()) {
    ids.push_back(id->get<std::string>());
  }
  // Looked up independently of the id above, so one relation can yield two ids, the direct one
  // first.
  if (const auto reply = relation->find("m.in_reply_to");
      reply != relation->end() && reply->is_object()) {
    if (const auto id = reply->find("event_id"); id != reply->end() && id->is_string()) {
      ids.push_back(id->get<std::string>());
    }
  }
  return ids;
}

}  // namespace matrix::timeline_keys
