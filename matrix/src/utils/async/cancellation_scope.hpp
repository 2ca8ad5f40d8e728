#pragma once

// Work that ends with its owner.
//
// An owner (the client, a page, a dialog) holds a scope as its last member,
// so the scope ends before the members its work uses, and starts its work
// under it:
//
//   class RoomPage {
//    public:
//     void open() { scope_.spawn([this] { return loadHistory(); }); }
//    private:
//     Future<void> loadHistory();
//     ...
//     CancellationScope scope_;  // last
//   };
//
// Everything started while the scope is current belongs to it, including
// what that work starts in turn (the scope travels with the zone). When the
// scope ends (or cancel() is called) each coroutine under it stops at its
// next co_await: its frame is destroyed there, so the destructors of its
// locals run and it never resumes into the owner. Coroutines suspended at
// that moment are destroyed at once. A reader outside the scope that awaits
// such work gets a CancelledException. Scopes made while another scope is
// current end with it. No liveness check after each co_await is needed.
//
// Plain onComplete() callbacks are not stopped; owners use coroutines.

#include <memory>
#include <type_traits>
#include <utility>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/zone.hpp"

namespace tandrel::async {

namespace detail {
template <class R>
struct IsFuture : std::false_type {};
template <class T>
struct IsFuture<Future<T>> : std::true_type {};
}  // namespace detail

class CancellationScope {
 public:
  CancellationScope();
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // Runs fn with this scope current and returns what it returns (typically
  // the future of the work it started). When fn is a coroutine lambda, its
  // captures are kept until its work ends.
  template <class F>
  decltype(auto) run(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (detail::IsFuture<R>::value) {
      return zone_->run([&] { return keepAlive<typename R::value_type>(std::forward<F>(fn)); });
    } else {
      return zone_->run(std::forward<F>(fn));
    }
  }

  // Starts the work fn returns under this scope without waiting for it.
  template <class F>
  void spawn(F&& fn) {
    async::spawn(run(std::forward<F>(fn)));
  }

  // Stops the work now; the scope stays cancelled.
  void cancel();
  bool isCancelled() const;

 private:
  template <class T, class F>
  static Future<T> keepAlive(F&& fn) {
    auto closure = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    auto work = (*closure)();
    Completer<T> completer;
    auto result = completer.future();
    std::move(work).onComplete(
        [closure, completer](Future<T> done) { completeFrom(completer, done); });
    return result;
  }

  std::shared_ptr<detail::ScopeState> state_;
  std::shared_ptr<Zone> zone_;
};

}  // namespace tandrel::async
