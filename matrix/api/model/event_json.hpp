#pragma once

// Codecs shared by the event records' field tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_nesting.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/timestamp.hpp"

namespace matrix {

[[noreturn]] void throwNestedTooDeeply(std::string_view key);
[[noreturn]] void throwTimestampOutOfRange(std::string_view key, std::int64_t milliseconds);

// An object the record keeps ("content", "unsigned"). JsonNestingError when
// parseJson found it nested deeper than kMaxJsonNesting and left a discarded
// value in its place. Taken from an rvalue source without a copy.
struct EventObjectValue {
  template <class J>
  static nlohmann::json read(const BasicRecordReader<J>& in, std::string_view key,
                             const J& value) {
    return nlohmann::json(checked(in, key, value));
  }
  template <class J>
  static nlohmann::json take(const BasicRecordReader<J>& in, std::string_view key, J& value) {
    if constexpr (std::is_same_v<J, nlohmann::json>) {
      checked(in, key, value);
      return std::move(value);
    } else {
      return read(in, key, value);
    }
  }
  template <class J>
  static J write(const nlohmann::json& value) {
    return J(value);
  }

 private:
  template <class J>
  static const J& checked(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    if (value.is_discarded()) throwNestedTooDeeply(key);
    return in.object(key, value);
  }
};

// Milliseconds since the epoch, within the range of Timestamp.
struct TimestampValue {
  template <class J>
  static Timestamp read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    const auto milliseconds = in.template as<std::int64_t>(key, value);
    if (milliseconds > kMaxTimestampMilliseconds || milliseconds < -kMaxTimestampMilliseconds) {
      throwTimestampOutOfRange(key, milliseconds);
    }
    return timestampFromMilliseconds(milliseconds);
  }
  template <class J>
  static J write(Timestamp time) {
    return J(millisecondsSinceEpoch(time));
  }
};

}  // namespace matrix
