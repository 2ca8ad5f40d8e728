#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::async {

// Runs a pure function on a fresh worker thread and delivers its result (or
// failure) back on the main loop. `fn` must not touch loop-owned state.
template <class F, class R = std::invoke_result_t<F>>
Future<R> runInBackground(F fn) {
  struct Job {
    F fn;
    Completer<R> completer;
    std::optional<detail::Stored<R>> result;
    std::exception_ptr error;
    std::thread worker;
  };
  // Created, completed and freed on the main thread; the worker only runs fn
  // and fills in result or error.
  auto* job = new Job{std::move(fn), Completer<R>{}, std::nullopt, nullptr, {}};
  auto future = job->completer.future();
  job->worker = std::thread([job] {
    try {
      if constexpr (std::is_void_v<R>) {
        job->fn();
        job->result.emplace();
      } else {
        job->result.emplace(job->fn());
      }
    } catch (...) {
      job->error = std::current_exception();
    }
    postToMainContext([job] {
      std::unique_ptr<Job> owned(job);
      // The worker has only its end left: what libraries keep per thread
      // (the crypto library's error state) is freed there. A worker still
      // ending when the process exits would lose it, as the library's own
      // clean-up at exit forgets it.
      owned->worker.join();
      if (owned->error) {
        owned->completer.completeError(owned->error);
      } else if constexpr (std::is_void_v<R>) {
        owned->completer.complete();
      } else {
        owned->completer.complete(std::move(*owned->result));
      }
    });
  });
  return future;
}

}  // namespace tandrel::async
