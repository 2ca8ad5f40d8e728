#pragma once

// Reading helpers shared by the event records. A read from an rvalue takes
// only the key it reads, so one source is read key by key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_nesting.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

[[noreturn]] void throwNestedTooDeeply(std::string_view key);
[[noreturn]] void throwTimestampOutOfRange(std::string_view key, std::int64_t milliseconds);

// An object the record keeps ("content", "unsigned"). JsonNestingError when
// parseJson found it nested deeper than kMaxJsonNesting and left a discarded
// value in its place.
template <typename J>
nlohmann::json readEventObject(J&& json, std::string_view key) {
  if (const auto* value = try_get_detail::valueAt(json, key);
      value != nullptr && value->is_discarded()) {
    throwNestedTooDeeply(key);
  }
  return readRequired<JsonObject>(std::forward<J>(json), key);
}

template <typename J>
std::optional<nlohmann::json> readOptionalEventObject(J&& json, std::string_view key) {
  if (const auto* value = try_get_detail::valueAt(json, key);
      value != nullptr && value->is_discarded()) {
    throwNestedTooDeeply(key);
  }
  return readOptional<JsonObject>(std::forward<J>(json), key);
}

// A required integer of milliseconds since the epoch.
template <typename J>
Timestamp readTimestamp(const J& json, std::string_view key) {
  const auto milliseconds = readRequired<std::int64_t>(json, key);
  if (milliseconds > kMaxTimestampMilliseconds || milliseconds < -kMaxTimestampMilliseconds) {
    throwTimestampOutOfRange(key, milliseconds);
  }
  return timestampFromMilliseconds(milliseconds);
}

}  // namespace matrix
