#pragma once

// Eager coroutine futures on the GLib main loop.
//
// A coroutine returning Future<T> starts running when called, up to its first
// suspension. Any number of coroutines may co_await the same future; each is
// resumed from the microtask queue, in the order it started waiting, never
// from inside the call that completed the future. A failure is rethrown to
// every awaiter as the original exception. A failure that nobody awaits goes
// to the uncaught-error handler of the zone the work started in.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/async/microtask.hpp"
#include "matrix/src/utils/async/zone.hpp"

namespace tandrel::async {

template <class T>
class Future;

namespace detail {

// Something waiting for a future: a suspended coroutine (owned until it is
// resumed; dropping it destroys the frame) or a plain callback.
class Continuation {
 public:
  Continuation(std::coroutine_handle<> handle, std::shared_ptr<Zone> zone)
      : handle_(handle), zone_(std::move(zone)) {}
  Continuation(std::function<void()> callback, std::shared_ptr<Zone> zone)
      : callback_(std::move(callback)), zone_(std::move(zone)) {}
  Continuation(Continuation&& other) noexcept
      : handle_(std::exchange(other.handle_, {})),
        callback_(std::move(other.callback_)),
        zone_(std::move(other.zone_)) {}
  Continuation& operator=(Continuation&&) = delete;
  Continuation(const Continuation&) = delete;
  ~Continuation() {
    if (handle_) handle_.destroy();
  }

  void run() {
    ZoneScope scope(zone_);
    if (auto handle = std::exchange(handle_, {})) {
      handle.resume();
    } else if (callback_) {
      try {
        callback_();
      } catch (...) {
        zone_->handleUncaughtError(std::current_exception());
      }
    }
  }

 private:
  std::coroutine_handle<> handle_;
  std::function<void()> callback_;
  std::shared_ptr<Zone> zone_;
};

class StateBase {
 public:
  explicit StateBase(std::shared_ptr<Zone> zone) : zone_(std::move(zone)) {}
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;

  ~StateBase() {
    if (error_ && !handled_) {
      scheduleMicrotask([zone = zone_, error = error_] { zone->handleUncaughtError(error); });
    }
  }

  bool done() const { return done_; }
  std::exception_ptr error() const { return error_; }
  void markHandled() { handled_ = true; }

  void addWaiter(Continuation waiter) {
    handled_ = true;
    if (done_) {
      schedule(std::move(waiter));
    } else {
      waiters_.push_back(std::move(waiter));
    }
  }

  void fail(std::exception_ptr error) {
    error_ = std::move(error);
    finish();
  }

  // Nothing can complete this future any more: its waiters are dropped, which
  // destroys the coroutines among them.
  void abandon() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
  }

 protected:
  void finish() {
    if (done_) throw StateError("Future already completed");
    done_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) schedule(std::move(waiter));
  }

 private:
  static void schedule(Continuation waiter) {
    scheduleMicrotask(
        [w = std::make_shared<Continuation>(std::move(waiter))] { w->run(); });
  }

  std::shared_ptr<Zone> zone_;
  std::vector<Continuation> waiters_;
  std::exception_ptr error_;
  bool done_ = false;
  bool handled_ = false;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class State : public StateBase {
 public:
  using StateBase::StateBase;

  void succeed(Stored<T> value) {
    if (done()) throw StateError("Future already completed");
    value_.emplace(std::move(value));
    finish();
  }
  Stored<T>& value() { return *value_; }

 private:
  std::optional<Stored<T>> value_;
};

template <class T>
class PromiseBase {
 public:
  PromiseBase() : state_(std::make_shared<State<T>>(Zone::current())) {}
  ~PromiseBase() {
    if (!state_->done()) state_->abandon();
  }

  Future<T> get_return_object() { return Future<T>(state_); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { state_->fail(std::current_exception()); }

 protected:
  std::shared_ptr<State<T>> state_;
};

template <class T>
class Promise : public PromiseBase<T> {
 public:
  void return_value(T value) { this->state_->succeed(std::move(value)); }
};

template <>
class Promise<void> : public PromiseBase<void> {
 public:
  void return_void() { state_->succeed({}); }
};

template <class T>
T takeValue(State<T>& state) {
  if (auto error = state.error()) std::rethrow_exception(error);
  if constexpr (std::is_void_v<T>) {
    return;
  } else if constexpr (std::is_copy_constructible_v<T>) {
    return state.value();
  } else {
    return std::move(state.value());  // move-only results have one awaiter
  }
}

template <class T>
struct Awaiter {
  std::shared_ptr<State<T>> state;

  bool await_ready() {
    state->markHandled();
    return state->done();
  }
  void await_suspend(std::coroutine_handle<> handle) {
    state->addWaiter(Continuation(handle, Zone::current()));
  }
  T await_resume() { return takeValue<T>(*state); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Future {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Future() = default;
  explicit Future(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  template <class U = T>
    requires(!std::is_void_v<U>)
  static Future value(U value) {
    auto state = std::make_shared<detail::State<T>>(Zone::current());
    state->succeed(std::move(value));
    return Future(std::move(state));
  }
  static Future error(std::exception_ptr error) {
    auto state = std::make_shared<detail::State<T>>(Zone::current());
    state->fail(std::move(error));
    return Future(std::move(state));
  }
  template <class E>
    requires std::is_base_of_v<std::exception, E>
  static Future error(E error) {
    return Future::error(std::make_exception_ptr(std::move(error)));
  }

  bool valid() const { return state_ != nullptr; }
  bool isDone() const { return state_->done(); }
  bool hasError() const { return state_->done() && state_->error() != nullptr; }
  std::exception_ptr exception() const { return state_->error(); }

  // The result of a completed future: its value, or its failure rethrown.
  T get() const {
    if (!state_->done()) throw StateError("Future is not completed");
    state_->markHandled();
    return detail::takeValue<T>(*state_);
  }

  // Calls fn (in the current zone) from the microtask queue once the future
  // is complete. fn receives the completed future.
  void onComplete(std::function<void(const Future&)> fn) const {
    state_->addWaiter(detail::Continuation(
        [state = state_, fn = std::move(fn)] { fn(Future(state)); },
        Zone::current()));
  }

  // Marks a failure as dealt with, so it is not reported as uncaught.
  void ignoreErrors() const { state_->markHandled(); }

  detail::Awaiter<T> operator co_await() const { return detail::Awaiter<T>{state_}; }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

inline Future<void> readyFuture() {
  auto state = std::make_shared<detail::State<void>>(Zone::current());
  state->succeed({});
  return Future<void>(std::move(state));
}

// Starts work without waiting for it; a failure goes to the zone's handler.
template <class T>
void spawn(Future<T> future) {
  (void)future;
}

// Completes a future from outside. Completing twice is an error. When every
// copy of a completer is gone and it never completed, the coroutines waiting
// for its future are dropped (nothing could ever resume them).
template <class T>
class Completer {
 public:
  Completer()
      : core_(std::make_shared<Core>(std::make_shared<detail::State<T>>(Zone::current()))) {}

  Future<T> future() const { return Future<T>(core_->state); }
  bool isCompleted() const { return core_->state->done(); }

  template <class U = T>
    requires(!std::is_void_v<U>)
  void complete(U value) const {
    core_->state->succeed(std::move(value));
  }
  template <class U = T>
    requires std::is_void_v<U>
  void complete() const {
    core_->state->succeed({});
  }
  void completeError(std::exception_ptr error) const {
    if (core_->state->done()) throw StateError("Future already completed");
    core_->state->fail(std::move(error));
  }
  template <class E>
    requires std::is_base_of_v<std::exception, E>
  void completeError(E error) const {
    completeError(std::make_exception_ptr(std::move(error)));
  }

 private:
  struct Core {
    explicit Core(std::shared_ptr<detail::State<T>> s) : state(std::move(s)) {}
    ~Core() {
      if (!state->done()) state->abandon();
    }
    std::shared_ptr<detail::State<T>> state;
  };
  std::shared_ptr<Core> core_;
};

// Completes `completer` with the outcome of a completed `future`.
template <class T>
void completeFrom(const Completer<T>& completer, const Future<T>& future) {
  if (auto error = future.exception()) {
    future.ignoreErrors();
    completer.completeError(error);
  } else if constexpr (std::is_void_v<T>) {
    completer.complete();
  } else {
    completer.complete(future.get());
  }
}

}  // namespace tandrel::async
