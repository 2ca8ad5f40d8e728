/*
 * Supplies time and timers through one process-wide clock that can be swapped. SystemClock turns
 * each request into a GLib timeout source, while FakeClock keeps requests in a sorted map and
 * fires them from advance(). Timer and delay() take the clock current at their creation and later
 * cancel on that same clock, since ids mean nothing to another one. They hold it weakly, so a
 * pending timer never keeps a replaced clock alive.
 */
#include "matrix/src/utils/async/clock.hpp"

#include <glib.h>

namespace tandrel::async {
namespace {

std::shared_ptr<Clock>& installed() {
  // The holder is never freed, so destructors of static objects can still reach the clock at exit.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace

std::shared_ptr<Clock> Clock::current() { return installed(); }

std::shared_ptr<Clock> Clock::install(std::shared_ptr<Clock> clock) {
  if (!clock) clock = std::make_shared<SystemClock>();
  return std::exchange(installed(), std::move(clock));
}

// --- SystemClock -----------------------------------------------------------

struct SystemClock::Pending {
  SystemClock* clock;
  TimerId id;
  std::function<void()> fire;
};

SystemClock::~SystemClock() {
  // Removing a source runs its destroy notify, which frees the Pending without firing it.
  for (auto& [id, source] : sources_) g_source_remove(source);
}

TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

Clock::TimerId SystemClock::schedule(Duration delay, std::function<void()> fire) {
  const TimerId id = nextId_++;
  auto* pending = new Pending{this, id, std::move(fire)};
  const auto ms = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
  sources_[id] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        // The entry goes before the callback runs, so a cancel of this id from inside it finds
        // nothing and leaves the running source to G_SOURCE_REMOVE.
        p->clock->sources_.erase(p->id);
        auto fire = std::move(p->fire);
        fire();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
  return id;
}

void SystemClock::cancel(TimerId id) {
  if (auto it = sources_.find(id); it != sources_.end()) {
    const unsigned source = it->second;
    // Erased first because removing the source destroys the callback's captures, and their
    // destructors may call back into this clock.
    sources_.erase(it);
    g_source_remove(source);
  }
}

// --- FakeClock -------------------------------------------------------------

Clock::TimerId FakeClock::schedule(Duration delay, std::function<void()> fire) {
  const TimerId id = nextId_++;
  const TimePoint due = now_ + std::max(delay, Duration::zero());
  // The id breaks ties: two 50 ms timers made at 1000 get keys (1050, 1) and (1050, 2), so they
  // fire in the order they were made.
  timers_.emplace(std::make_pair(due, id), std::move(fire));
  dueOf_.emplace(id, due);
  return id;
}

void FakeClock::cancel(TimerId id) {
  if (auto it = dueOf_.find(id); it != dueOf_.end()) {
    timers_.erase({it->second, id});
    dueOf_.erase(it);
  }
}

void FakeClock::advance(Duration by) {
  const TimePoint target = now_ + by;
  drainMicrotasks();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    auto node = timers_.extract(timers_.begin());
    dueOf_.erase(node.key().second);
    // Time stops at each due moment, so a timer set by the callback counts from there. From 0,
    // advance(100) fires a 40 ms periodic timer at 40 and 80 and leaves the next at 120.
    now_ = node.key().first;
    node.mapped()();
    drainMicrotasks();
  }
  now_ = target;
  drainMicrotasks();
}

// --- Timer -----------------------------------------------------------------

struct Timer::Impl {
  std::weak_ptr<Clock> clock;
  std::shared_ptr<Zone> zone = Zone::current();
  Clock::TimerId id = 0;
  Duration period{};
  bool periodic = false;
  bool active = true;
  std::function<void()> callback;
};

void Timer::arm(const std::shared_ptr<Impl>& impl) {
  auto clock = impl->clock.lock();
  if (!clock) return;
  // The clock holds the timer weakly, so a pending callback does not prolong its life.
  impl->id = clock->schedule(impl->period, [weak = std::weak_ptr(impl)] {
    auto self = weak.lock();
    if (!self || !self->active) return;
    if (self->periodic) {
      // Rearmed before the callback runs, so a cancel() inside it stops the next round through the
      // new id.
      arm(self);
    } else {
      self->active = false;
    }
    auto callback = self->callback;  // the callback may destroy the timer
    auto zone = self->zone;
    ZoneScope scope(zone);
    try {
      callback();
    } catch (...) {
      zone->handleUncaughtError(std::current_exception());
    }
  });
}

Timer::Timer(Duration delay, std::function<void()> callback)
    : impl_(std::make_shared<Impl>()) {
  impl_->clock = Clock::current();
  impl_->period = delay;
  impl_->callback = std::move(callback);
  arm(impl_);
}

Timer Timer::periodic(Duration period, std::function<void()> callback) {
  Timer timer;
  timer.impl_ = std::make_shared<Impl>();
  timer.impl_->clock = Clock::current();
  timer.impl_->period = period;
  timer.impl_->periodic = true;
  timer.impl_->callback = std::move(callback);
  arm(timer.impl_);
  return timer;
}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (!impl_) return;
  if (impl_->active) {
    impl_->active = false;
    if (auto clock = impl_->clock.lock()) clock->cancel(impl_->id);
  }
}

bool Timer::isActive() const { return impl_ && impl_->active; }

Future<void> delay(Duration duration) {
  Completer<void> completer;
  auto clock = Clock::current();
  // The clock's callback keeps a completer. If the clock is destroyed first, that copy goes too
  // and the future fails with AbandonedException.
  const auto id = clock->schedule(duration, [completer] { completer.complete(); });
  // Nobody waits any more: free the timer now rather than when it is due.
  completer.onDropped([weak = std::weak_ptr<Clock>(clock), id] {
    if (auto c = weak.lock()) c->cancel(id);
  });
  return completer.future();
}

}  // namespace tandrel::async
