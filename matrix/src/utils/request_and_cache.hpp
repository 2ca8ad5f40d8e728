#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// How long a cached server answer is used without asking again.
inline constexpr std::chrono::hours kServerCacheLifetime{24 * 3};

// The answer of `request`, kept in the store under `key` for a signed-in
// client: a fresh entry is used instead of asking, a failed request falls
// back to a stale entry. A signed-out client always asks and keeps nothing.
// Run it under the client's scope.
template <class T>
tandrel::async::Future<T> requestAndCache(Client& client,
                                          std::function<tandrel::async::Future<T>()> request,
                                          std::string key) {
  if (!client.isLogged()) co_return co_await request();
  const auto& store = client.database();
  std::optional<CustomCacheObject> cached;
  try {
    cached = co_await store->getCustomCacheObject(key);
  } catch (const std::exception& error) {
    // An unreadable entry is no entry: the answer is fetched again.
    Logs::instance().v("Unable to read cache for " + key, error.what());
  }
  std::optional<T> kept;
  if (cached) {
    try {
      kept = record::read<T>(cached->content);
    } catch (const std::exception& error) {
      Logs::instance().v("Unable to read cache for " + key, error.what());
    }
  }
  if (kept && cached->savedAt + kServerCacheLifetime > tandrel::async::Clock::current()->now()) {
    co_return std::move(*kept);
  }

  std::exception_ptr failure;
  try {
    T answer = co_await request();
    co_await store->cacheCustomObject(key, record::write<nlohmann::json>(answer));
    co_return answer;
  } catch (...) {
    failure = std::current_exception();
  }
  Logs::instance().v("Unable to update cache for " + key, describeException(failure));
  if (kept) co_return std::move(*kept);
  std::rethrow_exception(failure);
}

}  // namespace matrix
