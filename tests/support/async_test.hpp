#pragma once

#include <chrono>

#include "matrix/src/utils/async/async.hpp"

namespace tandrel::testing {

// Runs every ready microtask and main-loop event, without blocking.
void pumpEventQueue();

// Drives the main loop until `future` completes and takes its result out (or
// rethrows its failure). Fails the test instead of hanging when nothing
// completes it within `limit` of wall time.
template <class T>
T runUntilComplete(async::Future<T>& future,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));
template <class T>
T runUntilComplete(async::Future<T>&& future,
                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return runUntilComplete(future, limit);
}

// Drives the main loop until `done` holds; fails instead of hanging.
void runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

namespace detail {
void driveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
}

template <class T>
T runUntilComplete(async::Future<T>& future, std::chrono::milliseconds limit) {
  detail::driveUntil([&] { return future.isDone(); }, limit);
  return future.get();
}

}  // namespace tandrel::testing
