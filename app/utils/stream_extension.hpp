#pragma once

// A rate limit for event streams: the screens redraw from the sync stream at
// most once per interval.

#include <chrono>
#include <memory>

#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/stream.hpp"

namespace tandrel::app {

namespace detail {

class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  RateLimiter(std::weak_ptr<async::detail::StreamCore<bool>> out, async::Duration interval)
      : out_(std::move(out)), interval_(interval) {}

  void onEvent() {
    auto out = out_.lock();
    if (!out || out->isClosed()) return;
    if (timer_.isActive()) {
      pending_ = true;
      return;
    }
    pending_ = false;
    out->add(true);
    timer_ = async::Timer(interval_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->pending_) self->onEvent();
    });
  }

 private:
  std::weak_ptr<async::detail::StreamCore<bool>> out_;
  async::Duration interval_;
  async::Timer timer_;
  bool pending_ = false;
};

}  // namespace detail

// A stream of `true`: the first event of a burst passes at once, the rest
// of the interval's events fold into one when it ends. Errors pass, the
// source's end closes it. The source stays subscribed while the result or a
// subscription to it lives; dropping both cancels it and its timer.
template <class T>
async::Stream<bool> rateLimit(const async::Stream<T>& source,
                              async::Duration interval = std::chrono::seconds(1)) {
  auto out = std::make_shared<async::detail::StreamCore<bool>>();
  std::weak_ptr<async::detail::StreamCore<bool>> weak = out;
  auto limiter = std::make_shared<detail::RateLimiter>(weak, interval);
  out->holdUpstream(source.listen(
      [limiter](const T&) { limiter->onEvent(); },
      [weak](std::exception_ptr error) {
        if (auto o = weak.lock(); o && !o->isClosed()) o->addError(error);
      },
      [weak] {
        if (auto o = weak.lock()) o->close();
      }));
  return async::Stream<bool>(std::move(out));
}

}  // namespace tandrel::app
