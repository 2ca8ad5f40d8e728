#include "matrix/src/database/zone_transaction_mixin.hpp"

#include <exception>
#include <utility>

namespace matrix {

using tandrel::async::Completer;
using tandrel::async::Future;
using tandrel::async::Zone;

bool ZoneTransactionMixin::isInZoneTransaction() const {
  const auto* id = Zone::current()->get(transactionKey_);
  return id && running_ && *id == *running_;
}

Future<void> ZoneTransactionMixin::acquire() {
  if (!locked_) {
    locked_ = true;
    return tandrel::async::readyFuture();
  }
  Completer<void> turn;
  waiting_.push_back(turn);
  return turn.future();
}

// Hands the lock straight to the longest waiting caller, so transactions run
// in the order in which they began to wait.
void ZoneTransactionMixin::release() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  next.complete();
}

Future<void> ZoneTransactionMixin::zoneTransaction(Action action) {
  if (isInZoneTransaction()) {
    co_await action();
    co_return;
  }
  co_await acquire();
  const std::uint64_t id = nextId_++;
  running_ = id;
  auto zone = Zone::current()->fork().with(transactionKey_, id).build();
  std::exception_ptr failure;
  try {
    auto done = zone->run([&] { return action(); });
    co_await done;
  } catch (...) {
    failure = std::current_exception();
  }
  running_.reset();
  release();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace matrix
