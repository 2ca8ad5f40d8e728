#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::async {

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// The source of time and timers. Every timer and delay goes through the
// installed clock, so tests can replace it and move time by hand.
class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Calls fire once after `delay` on the main loop. The clock owns fire until then.
  virtual TimerId schedule(Duration delay, std::function<void()> fire) = 0;
  virtual void cancel(TimerId id) = 0;

  static std::shared_ptr<Clock> current();
  // Installs a clock (nullptr restores the system clock); returns the previous one.
  static std::shared_ptr<Clock> install(std::shared_ptr<Clock> clock);
};

// Wall time and GLib timeout sources.
class SystemClock final : public Clock {
 public:
  ~SystemClock() override;
  TimePoint now() const override;
  TimerId schedule(Duration delay, std::function<void()> fire) override;
  void cancel(TimerId id) override;

 private:
  struct Pending;
  std::map<TimerId, unsigned> sources_;
  TimerId nextId_ = 1;
};

// Time that moves only when a test advances it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::milliseconds(1'700'000'000'000)))
      : now_(start) {}
  TimePoint now() const override { return now_; }
  TimerId schedule(Duration delay, std::function<void()> fire) override;
  void cancel(TimerId id) override;

  // Moves time forward, firing due timers in order and running the
  // microtasks each one causes before the next.
  void advance(Duration by);
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, TimePoint> dueOf_;
  TimePoint now_;
  TimerId nextId_ = 1;
};

// Installs a fake clock for the lifetime of the scope.
class ScopedFakeClock {
 public:
  ScopedFakeClock() : clock_(std::make_shared<FakeClock>()), previous_(Clock::install(clock_)) {}
  ~ScopedFakeClock() { Clock::install(previous_); }
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};

// A one-shot or periodic timer on the current clock; destroying it cancels it.
// The callback runs in the zone the timer was made in, and a failure it
// throws goes to that zone's uncaught-error handler.
class Timer {
 public:
  Timer() = default;
  Timer(Duration delay, std::function<void()> callback);
  static Timer periodic(Duration period, std::function<void()> callback);
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  ~Timer();

  void cancel();
  bool isActive() const;

 private:
  struct Impl;
  static void arm(const std::shared_ptr<Impl>& impl);
  std::shared_ptr<Impl> impl_;
};

// Completes after `duration` on the current clock.
Future<void> delay(Duration duration);

// The outcome of `future`, or a TimeoutException when it takes longer than
// `limit`. On time-out (or when nobody reads the result any more) `future` is
// dropped, so a combinator behind it ends what it started, and its late
// failure counts as handled.
template <class T>
Future<T> timeout(Future<T> future, Duration limit) {
  struct Race {
    Completer<T> completer;
    detail::Watch inner;
    Timer timer;
  };
  auto race = std::make_shared<Race>();
  auto result = race->completer.future();
  std::weak_ptr<Race> weak = race;
  race->timer = Timer(limit, [weak, limit] {
    auto r = weak.lock();
    if (!r || r->completer.isCompleted()) return;
    r->inner.cancel();
    r->completer.completeError(TimeoutException("Future not completed", limit));
  });
  race->completer.onDropped([weak] {
    if (auto r = weak.lock()) {
      r->timer.cancel();
      r->inner.cancel();
    }
  });
  // The callback holds the race; the timer and the drop hook only see it.
  race->inner = detail::watch(std::move(future), [race](Future<T> done) {
    race->timer.cancel();
    if (!race->completer.isCompleted()) completeFrom(race->completer, done);
  });
  return result;
}

}  // namespace tandrel::async
