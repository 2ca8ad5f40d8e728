/*
 * Turns a presence answer, which says how long ago a user was active, into a record with a fixed
 * point in time. fromPresenceResponse only unpacks the answer; make does the conversion.
 */
#include "matrix/src/models/cached_presence.hpp"

#include <chrono>

#include "matrix/src/utils/async/clock.hpp"

namespace matrix {

CachedPresence CachedPresence::make(PresenceType presence,
                                    std::optional<std::int64_t> lastActiveAgo,
                                    std::optional<std::string> statusMsg,
                                    std::optional<bool> currentlyActive, std::string userId) {
  CachedPresence cached{presence, std::nullopt, std::move(statusMsg), currentlyActive,
                        std::move(userId)};
  // The server's figure may be anything; a time the store could not read
  // back (or one in the future) is no time.
  if (lastActiveAgo && *lastActiveAgo >= 0) {
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(
        tandrel::async::Clock::current()->now());
    // At 1000000 ms, a figure of 60000 gives 940000. A huge figure lands before the lower limit
    // and leaves the timestamp unset, while the other fields are kept.
    const auto at = millisecondsSinceEpoch(now) - *lastActiveAgo;
    if (at >= -kMaxTimestampMilliseconds) cached.lastActiveTimestamp = timestampFromMilliseconds(at);
  }
  return cached;
}

CachedPresence CachedPresence::fromPresenceResponse(const GetPresenceResponse& response,
                                                    std::string userId) {
  return make(response.presence, response.lastActiveAgo, response.statusMsg,
              response.currentlyActive, std::move(userId));
}

}  // namespace matrix
