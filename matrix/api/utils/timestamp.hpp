#pragma once

#include <chrono>
#include <cstdint>

namespace matrix {

// A point in time in whole milliseconds since the Unix epoch, as events carry it.
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// The range a point in time may have: +-100,000,000 days around the epoch.
inline constexpr std::int64_t kMaxTimestampMilliseconds = 8'640'000'000'000'000;

inline Timestamp timestampFromMilliseconds(std::int64_t milliseconds) {
  return Timestamp(std::chrono::milliseconds(milliseconds));
}

inline std::int64_t millisecondsSinceEpoch(Timestamp time) {
  return time.time_since_epoch().count();
}

}  // namespace matrix
