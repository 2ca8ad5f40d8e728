#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// "Benchmark: <title> -> <ms> ms[ (<n> items, <per item> ms/item)]"
std::string benchmarkLine(const std::string& title, std::int64_t durationMs,
                          std::optional<std::int64_t> itemCount);

// Runs `action` and, with benchmarks on, logs how long it took at debug level.
template <class F, class T = typename std::invoke_result_t<F>::value_type>
tandrel::async::Future<T> runBenchmarked(std::string title, F action,
                                         std::optional<std::int64_t> itemCount = std::nullopt) {
  if (!Logs::benchmarksEnabled) co_return co_await action();
  auto clock = tandrel::async::Clock::current();
  const auto start = clock->now();
  if constexpr (std::is_void_v<T>) {
    co_await action();
    Logs::instance().d(benchmarkLine(title, (clock->now() - start).count(), itemCount));
  } else {
    T result = co_await action();
    Logs::instance().d(benchmarkLine(title, (clock->now() - start).count(), itemCount));
    co_return result;
  }
}

}  // namespace matrix
