#pragma once

// Broadcast streams. Any number of listeners; a listener receives only what
// is added after it subscribed. Events are delivered from the microtask
// queue, in order, in the zone where the listener subscribed. listen()
// returns a subscription that cancels itself when destroyed.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::async {

class StreamSubscription {
 public:
  StreamSubscription() = default;
  explicit StreamSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  StreamSubscription(StreamSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  StreamSubscription& operator=(StreamSubscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  StreamSubscription(const StreamSubscription&) = delete;
  StreamSubscription& operator=(const StreamSubscription&) = delete;
  ~StreamSubscription() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }
  bool isActive() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

namespace detail {

template <class T>
class StreamCore : public std::enable_shared_from_this<StreamCore<T>> {
 public:
  struct Listener {
    std::function<void(const T&)> onData;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
    std::shared_ptr<Zone> zone;
    bool active = true;
  };

  StreamSubscription listen(std::shared_ptr<Listener> listener) {
    listener->zone = Zone::current();
    if (closed_) {
      // A closed stream only says so.
      scheduleMicrotask([listener] {
        if (listener->active && listener->onDone) deliver(*listener, [&] { listener->onDone(); });
      });
    } else {
      listeners_.push_back(listener);
    }
    return StreamSubscription([core = this->shared_from_this(), weak = std::weak_ptr(listener)] {
      if (auto l = weak.lock()) core->remove(l);
    });
  }

  void add(T value) {
    if (closed_) throw StateError("Cannot add to a closed stream");
    auto targets = snapshot();
    if (targets.empty()) return;
    scheduleMicrotask([targets = std::move(targets), value = std::move(value)] {
      for (const auto& l : targets) {
        if (l->active && l->onData) deliver(*l, [&] { l->onData(value); });
      }
    });
  }

  void addError(std::exception_ptr error) {
    if (closed_) throw StateError("Cannot add to a closed stream");
    auto targets = snapshot();
    scheduleMicrotask([targets = std::move(targets), error] {
      for (const auto& l : targets) {
        if (!l->active) continue;
        if (l->onError) {
          deliver(*l, [&] { l->onError(error); });
        } else {
          l->zone->handleUncaughtError(error);
        }
      }
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    auto targets = snapshot();
    listeners_.clear();  // also breaks cycles through listener callbacks
    if (targets.empty()) return;
    scheduleMicrotask([targets = std::move(targets)] {
      for (const auto& l : targets) {
        if (l->active && l->onDone) deliver(*l, [&] { l->onDone(); });
      }
    });
  }

  bool hasListener() const { return !listeners_.empty(); }
  bool isClosed() const { return closed_; }

  // Keeps the subscription to a source stream for streams derived from it.
  void holdUpstream(StreamSubscription upstream) { upstream_ = std::move(upstream); }

 private:
  template <class F>
  static void deliver(Listener& l, F&& call) {
    ZoneScope scope(l.zone);
    try {
      call();
    } catch (...) {
      l.zone->handleUncaughtError(std::current_exception());
    }
  }

  std::vector<std::shared_ptr<Listener>> snapshot() const { return listeners_; }

  void remove(const std::shared_ptr<Listener>& listener) {
    listener->active = false;
    std::erase(listeners_, listener);
  }

  std::vector<std::shared_ptr<Listener>> listeners_;
  StreamSubscription upstream_;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class Stream {
 public:
  using OnData = std::function<void(const T&)>;
  using OnError = std::function<void(std::exception_ptr)>;
  using OnDone = std::function<void()>;

  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamCore<T>> core) : core_(std::move(core)) {}

  [[nodiscard]] StreamSubscription listen(OnData onData, OnError onError = {}, OnDone onDone = {}) const {
    auto listener = std::make_shared<typename detail::StreamCore<T>::Listener>();
    listener->onData = std::move(onData);
    listener->onError = std::move(onError);
    listener->onDone = std::move(onDone);
    return core_->listen(std::move(listener));
  }

  // Events that pass `test`.
  Stream where(std::function<bool(const T&)> test) const {
    return derive<T>([test = std::move(test)](detail::StreamCore<T>& out, const T& value) {
      if (test(value)) out.add(value);
    });
  }

  // Events transformed by `fn`.
  template <class F, class R = std::decay_t<std::invoke_result_t<F, const T&>>>
  Stream<R> map(F fn) const {
    return derive<R>([fn = std::move(fn)](detail::StreamCore<R>& out, const T& value) {
      out.add(fn(value));
    });
  }

  // The first event; fails with StateError when the stream closes first.
  Future<T> first() const {
    return firstWhere([](const T&) { return true; });
  }

  // The first event that passes `test`. Dropping the future before then
  // (a time-out, a cancelled awaiter) ends the subscription.
  Future<T> firstWhere(std::function<bool(const T&)> test) const {
    Completer<T> completer;
    auto holder = std::make_shared<StreamSubscription>();
    completer.onDropped([weak = std::weak_ptr(holder)] {
      if (auto h = weak.lock()) h->cancel();
    });
    *holder = listen(
        [completer, holder, test = std::move(test)](const T& value) {
          if (completer.isCompleted() || !test(value)) return;
          holder->cancel();
          completer.complete(value);
        },
        [completer, holder](std::exception_ptr error) {
          if (completer.isCompleted()) return;
          holder->cancel();
          completer.completeError(error);
        },
        [completer, holder] {
          if (completer.isCompleted()) return;
          holder->cancel();
          completer.completeError(StateError("No element"));
        });
    return completer.future();
  }

 private:
  template <class R, class F>
  Stream<R> derive(F forward) const {
    auto out = std::make_shared<detail::StreamCore<R>>();
    std::weak_ptr<detail::StreamCore<R>> weak = out;
    out->holdUpstream(listen(
        [weak, forward = std::move(forward)](const T& value) {
          if (auto o = weak.lock(); o && !o->isClosed()) forward(*o, value);
        },
        [weak](std::exception_ptr error) {
          if (auto o = weak.lock(); o && !o->isClosed()) o->addError(error);
        },
        [weak] {
          if (auto o = weak.lock()) o->close();
        }));
    return Stream<R>(std::move(out));
  }

  std::shared_ptr<detail::StreamCore<T>> core_;
};

// The writing end of a broadcast stream. Destroying it closes the stream.
template <class T>
class StreamController {
 public:
  StreamController() : core_(std::make_shared<detail::StreamCore<T>>()) {}
  StreamController(StreamController&&) noexcept = default;
  StreamController& operator=(StreamController&&) noexcept = default;
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;
  virtual ~StreamController() {
    if (core_) core_->close();
  }

  Stream<T> stream() const { return Stream<T>(core_); }
  void add(T value) { core_->add(std::move(value)); }
  void addError(std::exception_ptr error) { core_->addError(std::move(error)); }
  template <class E>
    requires std::is_base_of_v<std::exception, E>
  void addError(E error) {
    addError(std::make_exception_ptr(std::move(error)));
  }
  void close() { core_->close(); }
  bool hasListener() const { return core_->hasListener(); }
  bool isClosed() const { return core_->isClosed(); }

 private:
  std::shared_ptr<detail::StreamCore<T>> core_;
};

// A broadcast controller that remembers the last value added (no replay).
template <class T>
class CachedStreamController : public StreamController<T> {
 public:
  void add(T value) {
    if (this->hasListener() || this->isClosed()) {
      value_ = value;
      StreamController<T>::add(std::move(value));
      return;
    }
    // Nobody to deliver to: the one copy kept is the value itself, which
    // for a large sync answer saves copying all its events.
    value_ = std::move(value);
  }
  const std::optional<T>& value() const { return value_; }
  // What add() does when nobody listens: keeps the value, delivers nothing.
  void remember(T value) { value_ = std::move(value); }

 private:
  std::optional<T> value_;
};

}  // namespace tandrel::async
