#include "matrix/src/database/zone_transaction_mixin.hpp"

#include <exception>
#include <utility>

namespace matrix {

using tandrel::async::Completer;
using tandrel::async::Future;
using tandrel::async::Zone;

bool ZoneTransactionMixin::isInZoneTransaction() const {
  if (!running_) return false;
  if (Zone::currentPointer() == askedPointer_ && askedFor_ == *running_ && !askedZone_.expired()) {
    return askedInside_;
  }
  const auto zone = Zone::current();
  const auto* id = zone->get(transactionKey_);
  askedZone_ = zone;
  askedPointer_ = zone.get();
  askedFor_ = *running_;
  askedInside_ = id && *id == *running_;
  return askedInside_;
}

Future<ZoneTransactionMixin::Lease> ZoneTransactionMixin::acquire() {
  if (!locked_) {
    locked_ = true;
    return Future<Lease>::value(Lease(this));
  }
  Completer<Lease> turn;
  waiting_.push_back(turn);
  return turn.future();
}

// Hands the lock straight to the longest waiting caller, so transactions run
// in the order in which they began to wait. A caller that stopped waiting
// drops the lease it was handed, which hands it on again.
void ZoneTransactionMixin::release() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  next.complete(Lease(this));
}

Future<void> ZoneTransactionMixin::zoneTransaction(Action action) {
  if (isInZoneTransaction()) {
    co_await action();
    co_return;
  }
  auto lease = co_await acquire();
  const std::uint64_t id = nextId_++;
  running_ = id;
  // Ends the transaction before the lease goes, even when its work is stopped.
  struct Running {
    std::optional<std::uint64_t>& id;
    ~Running() { id.reset(); }
  } running{running_};
  auto zone = Zone::current()->fork().with(transactionKey_, id).build();
  std::exception_ptr failure;
  try {
    auto done = zone->run([&] { return action(); });
    co_await done;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace matrix
