#pragma once

#include <any>
#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tandrel::async {

namespace detail {

class ScopeState;

// A coroutine suspended under a cancellation scope. The scope stops it (its
// frame is destroyed where it waits) when the scope ends first.
class Suspension {
 public:
  Suspension() = default;
  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;
  virtual ~Suspension() { detach(); }

  virtual void stop() = 0;
  void detach();

 private:
  friend class ScopeState;
  ScopeState* scope_ = nullptr;
  Suspension* prev_ = nullptr;
  Suspension* next_ = nullptr;
};

// The shared part of a CancellationScope, carried by the zones under it.
class ScopeState : public std::enable_shared_from_this<ScopeState> {
 public:
  static std::shared_ptr<ScopeState> create(ScopeState* parent);
  ScopeState(const ScopeState&) = delete;
  ScopeState& operator=(const ScopeState&) = delete;
  ~ScopeState();

  bool cancelled() const { return cancelled_; }
  void attach(Suspension& suspension);
  // Stops every suspended coroutine under this scope and its children.
  void cancel();
  // A coroutine that reached an await after the end: its frame cannot go
  // while its caller is still inside it, so it goes from the microtask queue,
  // or sooner when the scope's owner ends (stopDeferred()).
  void stopLater(std::coroutine_handle<> frame);
  void stopDeferred();

 private:
  friend class Suspension;
  ScopeState() = default;

  bool cancelled_ = false;
  Suspension* head_ = nullptr;
  std::vector<std::coroutine_handle<>> deferred_;
  std::vector<std::weak_ptr<ScopeState>> children_;
};

}  // namespace detail

// Identifies one kind of value held by zones. Each key is a distinct object;
// its address is its identity.
template <class T>
class ZoneKey {
 public:
  ZoneKey() = default;
  ZoneKey(const ZoneKey&) = delete;
  ZoneKey& operator=(const ZoneKey&) = delete;
};

// An execution context that asynchronous work carries with it: every
// coroutine remembers the zone that was current when it started and runs each
// of its steps in it. Zones hold values (looked up through the parent chain)
// and may handle errors that nobody awaited.
class Zone : public std::enable_shared_from_this<Zone> {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  static std::shared_ptr<Zone> root();
  static std::shared_ptr<Zone> current();
  // Whether the current zone's cancellation scope has ended (cheap).
  static bool isCurrentCancelled();
  // The current zone without taking a share of it (cheap), to compare with.
  static const Zone* currentPointer();

  // A child of this zone with extra values and, optionally, its own handler.
  class Builder;
  Builder fork();

  template <class T>
  const T* get(const ZoneKey<T>& key) const {
    for (const Zone* zone = this; zone; zone = zone->parent_.get()) {
      if (auto it = zone->values_.find(&key); it != zone->values_.end()) {
        return std::any_cast<T>(&it->second);
      }
    }
    return nullptr;
  }

  // Runs fn with this zone current and returns its result.
  template <class F>
  decltype(auto) run(F&& fn);

  // Hands an error that nobody awaited to the nearest handler up the chain.
  void handleUncaughtError(std::exception_ptr error) const;

  // The handler of the root zone; by default it prints the error to stderr.
  static void setRootErrorHandler(ErrorHandler handler);

  const std::shared_ptr<Zone>& parent() const { return parent_; }

  // The cancellation scope work in this zone belongs to, if any.
  detail::ScopeState* scope() const { return scope_.get(); }
  bool isCancelled() const { return scope_ && scope_->cancelled(); }

 private:
  friend class Builder;
  friend class ZoneScope;
  Zone() = default;

  std::shared_ptr<Zone> parent_;
  std::map<const void*, std::any> values_;
  ErrorHandler handler_;
  std::shared_ptr<detail::ScopeState> scope_;
};

class Zone::Builder {
 public:
  explicit Builder(std::shared_ptr<Zone> parent);

  template <class T>
  Builder& with(const ZoneKey<T>& key, T value) {
    zone_->values_[&key] = std::move(value);
    return *this;
  }
  Builder& onError(ErrorHandler handler);
  // Work in the zone belongs to `scope` (by default, to the parent's).
  Builder& inScope(std::shared_ptr<detail::ScopeState> scope);
  std::shared_ptr<Zone> build() { return std::move(zone_); }

  template <class F>
  decltype(auto) run(F&& fn) {
    return build()->run(std::forward<F>(fn));
  }

 private:
  std::shared_ptr<Zone> zone_;
};

// Makes a zone current for the lifetime of the scope.
class ZoneScope {
 public:
  explicit ZoneScope(std::shared_ptr<Zone> zone);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::shared_ptr<Zone> previous_;
};

template <class F>
decltype(auto) Zone::run(F&& fn) {
  ZoneScope scope(shared_from_this());
  return std::forward<F>(fn)();
}

}  // namespace tandrel::async
