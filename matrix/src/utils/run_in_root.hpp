#pragma once

#include <exception>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// Starts `action` in the root zone, outside the caller's context (a running
// store transaction, for one), without waiting. A failure is logged and goes
// no further.
template <class F>
void runInRoot(F action) {
  auto guarded = [](F action) -> tandrel::async::Future<void> {
    try {
      co_await action();
    } catch (...) {
      Logs::instance().e("Error thrown in root zone",
                         describeException(std::current_exception()));
    }
  };
  tandrel::async::Zone::root()->run([&] { tandrel::async::spawn(guarded(std::move(action))); });
}

}  // namespace matrix
