#pragma once

// Eager coroutine futures on the GLib main loop.
//
// A coroutine returning Future<T> starts running when called, up to its first
// suspension. A Future has one reader: it is move-only, and awaiting it (or
// get()) moves the value out, so results are never copied on their way up a
// chain of awaits. When several must read one outcome, share() it: each
// awaiter of a SharedFuture gets its own copy.
//
// Awaiters are resumed from the microtask queue, never from inside the call
// that completed the future. A failure is rethrown to the awaiter as the
// original exception; one that nobody awaits goes to the uncaught-error
// handler of the zone the work started in. A future whose producer is gone
// fails (AbandonedException, or CancelledException when its scope ended), so
// nobody waits forever. Coroutines under a CancellationScope stop at their
// next suspension when the scope ends (see cancellation_scope.hpp).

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
template <class T>
class SharedFuture;

namespace detail {

inline bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Something waiting for a future, resumed from the microtask queue.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void run() = 0;
};

class StateBase;

// A suspended coroutine. Under a cancellation scope it is registered there,
// so the scope can destroy the frame instead of resuming it.
class CoroutineWaiter final : public Waiter, public Suspension {
 public:
  CoroutineWaiter(std::coroutine_handle<> handle, std::shared_ptr<Zone> zone, StateBase* state)
      : handle_(handle), zone_(std::move(zone)), state_(state) {
    if (auto* scope = zone_->scope()) scope->attach(*this);
  }

  void run() override {
    auto handle = std::exchange(handle_, {});
    if (!handle) return;  // stopped while queued
    detach();
    ZoneScope scope(zone_);
    handle.resume();
  }

  void stop() override;

 private:
  std::coroutine_handle<> handle_;
  std::shared_ptr<Zone> zone_;
  StateBase* state_;  // alive while the frame waits on it
};

template <class F>
class CallbackWaiter final : public Waiter {
 public:
  CallbackWaiter(F fn, std::shared_ptr<Zone> zone) : fn_(std::move(fn)), zone_(std::move(zone)) {}
  void run() override {
    ZoneScope scope(zone_);
    try {
      fn_();
    } catch (...) {
      zone_->handleUncaughtError(std::current_exception());
    }
  }

 private:
  F fn_;
  std::shared_ptr<Zone> zone_;
};

class StateBase {
 public:
  explicit StateBase(std::shared_ptr<Zone> zone) : zone_(std::move(zone)) {}
  StateBase(const StateBase&) = delete;
  StateBase& operator=(const StateBase&) = delete;

  ~StateBase() {
    if (error_ && !handled_ && !isCancellation(error_)) {
      scheduleMicrotask([zone = zone_, error = error_] { zone->handleUncaughtError(error); });
    }
  }

  bool done() const { return done_; }
  std::exception_ptr error() const { return error_; }
  void markHandled() { handled_ = true; }
  const std::shared_ptr<Zone>& zone() const { return zone_; }

  void addWaiter(std::shared_ptr<Waiter> waiter) {
    if (done_) {
      schedule(std::move(waiter));
    } else {
      waiters_.push_back(std::move(waiter));
    }
  }
  void removeWaiter(const Waiter* waiter) {
    std::erase_if(waiters_, [&](const auto& w) { return w.get() == waiter; });
  }

  void fail(std::exception_ptr error) {
    if (done_) throw StateError("Future already completed");
    error_ = std::move(error);
    finish();
  }

  // The producer is gone without completing: readers get `why`. With no
  // reader left there is nobody to tell.
  void abandon(std::exception_ptr why) {
    if (consumers_ == 0) handled_ = true;
    fail(std::move(why));
  }

  // Readers: Future and SharedFuture handles, and the awaiters and callbacks
  // holding them. When the last one goes before completion, the producer's
  // drop hook runs, so a combinator can end what it started.
  void addConsumer() { ++consumers_; }
  void releaseConsumer() {
    if (--consumers_ == 0 && !done_) {
      if (auto hook = std::exchange(onDropped_, {})) {
        try {
          hook();
        } catch (...) {
          zone_->handleUncaughtError(std::current_exception());
        }
      }
    }
  }
  void onDropped(std::function<void()> hook) { onDropped_ = std::move(hook); }

 protected:
  void finish() {
    if (done_) throw StateError("Future already completed");
    done_ = true;
    onDropped_ = {};
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) schedule(std::move(waiter));
  }

 private:
  static void schedule(std::shared_ptr<Waiter> waiter) {
    scheduleMicrotask([w = std::move(waiter)] { w->run(); });
  }

  std::shared_ptr<Zone> zone_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::function<void()> onDropped_;
  std::exception_ptr error_;
  int consumers_ = 0;
  bool done_ = false;
  bool handled_ = false;
};

inline void CoroutineWaiter::stop() {
  auto handle = std::exchange(handle_, {});
  if (!handle) return;
  state_->removeWaiter(this);  // may free this waiter
  handle.destroy();
}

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

  // The one reader's result: moved out, or the failure rethrown.
  T take() {
    if (auto error = this->error()) std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      if (taken_) throw StateError("Future value already taken");
      taken_ = true;
      return std::move(*value_);
    }
  }
  // A shared reader's view.
  const Stored<T>& peek() {
    if (auto error = this->error()) std::rethrow_exception(error);
    return *value_;
  }

 private:
  std::optional<Stored<T>> value_;
  bool taken_ = false;
};

// Counts as one reader of a state for as long as it holds it.
template <class T>
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::shared_ptr<State<T>> state) : state_(std::move(state)) {
    if (state_) state_->addConsumer();
  }
  Reader(const Reader& other) : Reader(other.state_) {}
  Reader(Reader&& other) noexcept : state_(std::move(other.state_)) {}
  Reader& operator=(Reader other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Reader() {
    if (state_) state_->releaseConsumer();
  }
  State<T>* get() const { return state_.get(); }
  const std::shared_ptr<State<T>>& shared() const { return state_; }
  State<T>* operator->() const { return state_.get(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State<T>> state_;
};

// Suspends a coroutine on a future. The current zone is the coroutine's own,
// so cancelled work goes no further than its next co_await, even when the
// awaited future is ready.
template <class T>
class AwaiterBase {
 public:
  explicit AwaiterBase(Reader<T> reader) : reader_(std::move(reader)) {}

  bool await_ready() {
    reader_->markHandled();
    return reader_->done() && !Zone::isCurrentCancelled();
  }
  void await_suspend(std::coroutine_handle<> handle) {
    auto zone = Zone::current();
    if (zone->isCancelled()) {
      // It never resumes. The frame is not destroyed here: the compiler may
      // still touch it on the way back to whoever called or resumed it.
      zone->scope()->stopLater(handle);
      return;
    }
    State<T>* state = reader_.get();
    state->addWaiter(std::make_shared<CoroutineWaiter>(handle, std::move(zone), state));
  }

 protected:
  Reader<T> reader_;
};

// The one reader: the value is moved out.
template <class T>
class Awaiter : public AwaiterBase<T> {
 public:
  using AwaiterBase<T>::AwaiterBase;
  T await_resume() { return this->reader_->take(); }
};

// One of several readers: a copy.
template <class T>
class SharedAwaiter : public AwaiterBase<T> {
 public:
  using AwaiterBase<T>::AwaiterBase;
  T await_resume() {
    if constexpr (std::is_void_v<T>) {
      this->reader_->peek();
    } else {
      return this->reader_->peek();
    }
  }
};

template <class T>
class PromiseBase {
 public:
  PromiseBase() : state_(std::make_shared<State<T>>(Zone::current())) {}
  // Only a cancellation destroys an unfinished frame.
  ~PromiseBase() {
    if (!state_->done()) state_->abandon(std::make_exception_ptr(CancelledException()));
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

// A callback watching a future, which a combinator can take back: the
// watched future is then dropped and its failure counts as handled.
class Watch {
 public:
  Watch() = default;
  Watch(std::weak_ptr<StateBase> state, std::weak_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}

  void cancel() {
    auto state = state_.lock();
    auto waiter = waiter_.lock();
    state_.reset();
    waiter_.reset();
    if (!state) return;
    state->markHandled();
    if (waiter) state->removeWaiter(waiter.get());
  }

 private:
  std::weak_ptr<StateBase> state_;
  std::weak_ptr<Waiter> waiter_;
};

template <class T, class F>
Watch watch(Future<T>&& future, F fn);

}  // namespace detail

template <class T>
class [[nodiscard]] Future {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Future() = default;
  explicit Future(std::shared_ptr<detail::State<T>> state) : reader_(std::move(state)) {}
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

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

  bool valid() const { return static_cast<bool>(reader_); }
  bool isDone() const { return reader_->done(); }
  bool hasError() const { return reader_->done() && reader_->error() != nullptr; }
  std::exception_ptr exception() const { return reader_->error(); }

  // Takes the result of a completed future: its value moved out, or its
  // failure rethrown.
  T get() {
    if (!reader_->done()) throw StateError("Future is not completed");
    reader_->markHandled();
    return reader_->take();
  }

  // Hands this future's one reader to any number of readers.
  SharedFuture<T> share() && { return SharedFuture<T>(std::move(reader_)); }

  // Calls fn (in the current zone) from the microtask queue once the future
  // is complete, handing it the completed future.
  template <class F>
  void onComplete(F fn) && {
    (void)detail::watch(std::move(*this), std::move(fn));
  }

  // Marks a failure as dealt with, so it is not reported as uncaught.
  void ignoreErrors() const { reader_->markHandled(); }

  detail::Awaiter<T> operator co_await() && { return detail::Awaiter<T>(std::move(reader_)); }
  detail::Awaiter<T> operator co_await() & { return detail::Awaiter<T>(reader_); }

 private:
  template <class U>
  friend class SharedFuture;
  template <class U, class F>
  friend detail::Watch detail::watch(Future<U>&&, F);
  template <class U>
  friend void spawn(Future<U>);

  detail::Reader<T> reader_;
};

// A future any number of readers can await; each gets a copy of the value.
template <class T>
class SharedFuture {
 public:
  SharedFuture() = default;
  explicit SharedFuture(detail::Reader<T> reader) : reader_(std::move(reader)) {}

  bool valid() const { return static_cast<bool>(reader_); }
  bool isDone() const { return reader_->done(); }
  bool hasError() const { return reader_->done() && reader_->error() != nullptr; }
  std::exception_ptr exception() const { return reader_->error(); }
  void ignoreErrors() const { reader_->markHandled(); }

  // The value of a completed future (a reference into it), or its failure.
  decltype(auto) get() const {
    if (!reader_->done()) throw StateError("Future is not completed");
    reader_->markHandled();
    if constexpr (std::is_void_v<T>) {
      reader_->peek();
    } else {
      return static_cast<const T&>(reader_->peek());
    }
  }

  detail::SharedAwaiter<T> operator co_await() const { return detail::SharedAwaiter<T>(reader_); }

 private:
  detail::Reader<T> reader_;
};

namespace detail {

template <class T, class F>
Watch watch(Future<T>&& future, F fn) {
  std::shared_ptr<State<T>> state = future.reader_.shared();
  state->markHandled();
  auto call = [future = std::move(future), fn = std::move(fn)]() mutable { fn(std::move(future)); };
  auto waiter = std::make_shared<CallbackWaiter<decltype(call)>>(std::move(call), Zone::current());
  Watch handle(state, waiter);
  state->addWaiter(std::move(waiter));
  return handle;
}

}  // namespace detail

inline Future<void> readyFuture() {
  auto state = std::make_shared<detail::State<void>>(Zone::current());
  state->succeed({});
  return Future<void>(std::move(state));
}

// Starts work without waiting for it; a failure goes to the handler of the
// zone the work started in.
template <class T>
void spawn(Future<T> future) {
  if (!future.valid()) return;
  auto zone = future.reader_->zone();
  std::move(future).onComplete([zone = std::move(zone)](Future<T> done) {
    auto error = done.exception();
    if (error && !detail::isCancellation(error)) zone->handleUncaughtError(error);
  });
}

// Completes a future from outside. Completing twice is an error, and so is
// taking its future twice. When every copy of a completer is gone and it
// never completed, its future fails with AbandonedException.
template <class T>
class Completer {
 public:
  Completer()
      : core_(std::make_shared<Core>(std::make_shared<detail::State<T>>(Zone::current()))) {}

  Future<T> future() const {
    if (std::exchange(core_->futureTaken, true)) throw StateError("Future already taken");
    return Future<T>(core_->state);
  }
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
  void completeError(std::exception_ptr error) const { core_->state->fail(std::move(error)); }
  template <class E>
    requires std::is_base_of_v<std::exception, E>
  void completeError(E error) const {
    completeError(std::make_exception_ptr(std::move(error)));
  }

  // Runs `hook` if every reader of the future is gone before it completed:
  // nothing will read the outcome, so whatever produces it may stop.
  void onDropped(std::function<void()> hook) const { core_->state->onDropped(std::move(hook)); }

 private:
  struct Core {
    explicit Core(std::shared_ptr<detail::State<T>> s) : state(std::move(s)) {}
    ~Core() {
      if (!state->done()) state->abandon(std::make_exception_ptr(AbandonedException()));
    }
    std::shared_ptr<detail::State<T>> state;
    bool futureTaken = false;
  };
  std::shared_ptr<Core> core_;
};

// Completes `completer` with the outcome of a completed `future` (its value
// moved over).
template <class T>
void completeFrom(const Completer<T>& completer, Future<T>& future) {
  if (auto error = future.exception()) {
    future.ignoreErrors();
    completer.completeError(error);
  } else if constexpr (std::is_void_v<T>) {
    completer.complete();
  } else {
    completer.complete(future.get());
  }
}
template <class T>
void completeFrom(const Completer<T>& completer, Future<T>&& future) {
  completeFrom(completer, future);
}

namespace detail {
template <class T>
using AllOf = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;
}

// Waits for every future: their values in the order given, or the first
// failure as soon as it happens. On a failure, or when nobody reads the
// result any more, the others are dropped (their later failures count as
// handled) so combinators among them end what they started.
template <class T>
Future<detail::AllOf<T>> whenAll(std::vector<Future<T>> futures) {
  struct Fan {
    Completer<detail::AllOf<T>> completer;
    std::vector<std::optional<detail::Stored<T>>> results;
    std::vector<detail::Watch> watches;
    std::size_t remaining = 0;

    void dropAll() {
      for (auto& watch : watches) watch.cancel();
    }
  };
  auto fan = std::make_shared<Fan>();
  auto result = fan->completer.future();
  fan->remaining = futures.size();
  fan->results.resize(futures.size());
  if (futures.empty()) {
    if constexpr (std::is_void_v<T>) {
      fan->completer.complete();
    } else {
      fan->completer.complete(std::vector<T>{});
    }
    return result;
  }
  std::weak_ptr<Fan> weak = fan;
  fan->completer.onDropped([weak] {
    if (auto f = weak.lock()) f->dropAll();
  });
  fan->watches.reserve(futures.size());
  for (std::size_t i = 0; i < futures.size(); ++i) {
    // Each callback holds the fan; nothing else does.
    fan->watches.push_back(detail::watch(std::move(futures[i]), [fan, i](Future<T> done) {
      if (fan->completer.isCompleted()) return;
      if (auto error = done.exception()) {
        fan->completer.completeError(error);
        fan->dropAll();
        return;
      }
      if constexpr (std::is_void_v<T>) {
        fan->results[i].emplace();
      } else {
        fan->results[i].emplace(done.get());
      }
      if (--fan->remaining > 0) return;
      if constexpr (std::is_void_v<T>) {
        fan->completer.complete();
      } else {
        std::vector<T> values;
        values.reserve(fan->results.size());
        for (auto& value : fan->results) values.push_back(std::move(*value));
        fan->completer.complete(std::move(values));
      }
    }));
  }
  return result;
}

}  // namespace tandrel::async
