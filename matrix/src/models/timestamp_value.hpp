#pragma once

#include <cstdint>
#include <string_view>

#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/timestamp.hpp"

namespace matrix {

// A point in time stored as whole milliseconds since the epoch; an integer
// outside the range a time may have fails the read.
struct MillisecondsValue {
  template <class J>
  static Timestamp read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    const auto ms = in.template as<std::int64_t>(key, value);
    if (ms > kMaxTimestampMilliseconds || ms < -kMaxTimestampMilliseconds) {
      in.fail("\"" + std::string(key) + "\" is out of the range of times");
    }
    return timestampFromMilliseconds(ms);
  }
  template <class J>
  static J write(Timestamp time) {
    return J(millisecondsSinceEpoch(time));
  }
};

}  // namespace matrix
