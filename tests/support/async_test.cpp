/*
 * Runs the default GLib main context and the microtask queue in turns, since work in one can make
 * work ready in the other.
 */
#include "tests/support/async_test.hpp"

#include <glib.h>
#include <gtest/gtest.h>

namespace tandrel::testing {

void pumpEventQueue() {
  for (int round = 0; round < 1000; ++round) {
    async::drainMicrotasks();
    bool any = false;
    while (g_main_context_iteration(nullptr, FALSE)) any = true;
    if (!any && !async::hasPendingMicrotasks()) return;
  }
}

void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  detail::driveUntil(done, limit);
}

namespace detail {

void driveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool expired = false;
  // The timer also wakes the blocking iteration below, which could otherwise sleep forever when no
  // event comes.
  const guint guard = g_timeout_add_full(
      G_PRIORITY_LOW, static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  async::drainMicrotasks();
  while (!done() && !expired) {
    g_main_context_iteration(nullptr, TRUE);
    async::drainMicrotasks();
  }
  // A timer that fired has already removed itself, so its id must not be removed again.
  if (!expired) g_source_remove(guard);
  if (!done()) {
    throw std::runtime_error("runUntilComplete: the future did not complete in time");
  }
}

}  // namespace detail
}  // namespace tandrel::testing
