#include "matrix/src/utils/async/zone.hpp"

#include <glib.h>

#include <cstdio>

#include "matrix/src/utils/async/microtask.hpp"

namespace tandrel::async {
namespace {

Zone::ErrorHandler& rootHandler() {
  static Zone::ErrorHandler handler;
  return handler;
}

// Zones belong to the main loop's thread; background workers never see them.
thread_local std::shared_ptr<Zone> currentZone;

void printUncaught(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    g_printerr("Uncaught error: %s\n", e.what());
  } catch (...) {
    g_printerr("Uncaught error of unknown type\n");
  }
}

}  // namespace

namespace detail {

void Suspension::detach() {
  if (!scope_) return;
  (prev_ ? prev_->next_ : scope_->head_) = next_;
  if (next_) next_->prev_ = prev_;
  scope_ = nullptr;
  prev_ = next_ = nullptr;
}

std::shared_ptr<ScopeState> ScopeState::create(ScopeState* parent) {
  std::shared_ptr<ScopeState> scope(new ScopeState());
  if (parent) {
    if (parent->cancelled_) {
      scope->cancelled_ = true;
    } else {
      std::erase_if(parent->children_, [](const auto& weak) { return weak.expired(); });
      parent->children_.push_back(scope);
    }
  }
  return scope;
}

ScopeState::~ScopeState() {
  // Waiters hold their zone and so this state; none can be left here.
  while (head_) head_->detach();
}

void ScopeState::attach(Suspension& suspension) {
  suspension.detach();
  suspension.scope_ = this;
  suspension.next_ = head_;
  if (head_) head_->prev_ = &suspension;
  head_ = &suspension;
}

void ScopeState::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  auto keep = shared_from_this();  // a stopped frame may hold the last zone on this scope
  auto children = std::move(children_);
  children_.clear();
  for (const auto& weak : children) {
    if (auto child = weak.lock()) child->cancel();
  }
  // Stopping one frame may detach others (or attach nothing: the scope is
  // cancelled), so take the head again each time.
  while (head_) {
    Suspension* next = head_;
    next->detach();
    next->stop();
  }
}

void ScopeState::stopLater(std::coroutine_handle<> frame) {
  deferred_.push_back(frame);
  if (deferred_.size() > 1) return;
  scheduleMicrotask([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopDeferred();
  });
}

void ScopeState::stopDeferred() {
  auto keep = shared_from_this();  // a frame may hold the last zone on this scope
  // A frame's destructors may stop more of them.
  while (!deferred_.empty()) {
    auto frames = std::move(deferred_);
    deferred_.clear();
    for (auto frame : frames) frame.destroy();
  }
}

}  // namespace detail

std::shared_ptr<Zone> Zone::root() {
  static const std::shared_ptr<Zone> instance(new Zone());
  return instance;
}

std::shared_ptr<Zone> Zone::current() {
  return currentZone ? currentZone : root();
}

bool Zone::isCurrentCancelled() { return currentZone && currentZone->isCancelled(); }

const Zone* Zone::currentPointer() {
  static const Zone* const rootZone = root().get();
  return currentZone ? currentZone.get() : rootZone;
}

Zone::Builder Zone::fork() { return Builder(shared_from_this()); }

void Zone::handleUncaughtError(std::exception_ptr error) const {
  for (const Zone* zone = this; zone; zone = zone->parent_.get()) {
    if (zone->handler_) {
      // The handler runs in the parent zone so that its own failures go up.
      ZoneScope scope(zone->parent_ ? zone->parent_ : root());
      try {
        zone->handler_(error);
      } catch (...) {
        if (zone->parent_) {
          zone->parent_->handleUncaughtError(std::current_exception());
        } else {
          printUncaught(std::current_exception());
        }
      }
      return;
    }
  }
  if (auto& handler = rootHandler()) {
    try {
      handler(error);
      return;
    } catch (...) {
      error = std::current_exception();
    }
  }
  printUncaught(error);
}

void Zone::setRootErrorHandler(ErrorHandler handler) { rootHandler() = std::move(handler); }

Zone::Builder::Builder(std::shared_ptr<Zone> parent) : zone_(new Zone()) {
  zone_->scope_ = parent->scope_;
  zone_->parent_ = std::move(parent);
}

Zone::Builder& Zone::Builder::inScope(std::shared_ptr<detail::ScopeState> scope) {
  zone_->scope_ = std::move(scope);
  return *this;
}

Zone::Builder& Zone::Builder::onError(ErrorHandler handler) {
  zone_->handler_ = std::move(handler);
  return *this;
}

ZoneScope::ZoneScope(std::shared_ptr<Zone> zone) : previous_(std::move(currentZone)) {
  currentZone = std::move(zone);
}

ZoneScope::~ZoneScope() { currentZone = std::move(previous_); }

}  // namespace tandrel::async
