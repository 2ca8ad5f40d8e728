#include "matrix/src/database/zone_transaction_mixin.hpp"

#include <algorithm>
#include <utility>

namespace matrix {

using tandrel::async::Completer;
using tandrel::async::Future;
using tandrel::async::Zone;

bool ZoneTransactionMixin::isInZoneTransaction() const {
  const auto* id = Zone::current()->get(transactionKey_);
  return id && running_ && *id == *running_;
}

// The lock, or a place in the queue for it, held by one transaction's
// coroutine. Whatever it holds goes back when the coroutine ends, also when
// its frame is destroyed while suspended: an abandoned transaction must not
// keep the store locked.
class ZoneTransactionMixin::Hold {
 public:
  explicit Hold(ZoneTransactionMixin& owner) : owner_(owner) {}
  ~Hold() {
    if (turn_ && !turn_->granted) {
      std::erase(owner_.waiting_, turn_);
      return;
    }
    if (!turn_ && !locked_) return;
    if (id_ && owner_.running_ == id_) owner_.running_.reset();
    owner_.release();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  Future<void> acquire() {
    if (!owner_.locked_) {
      owner_.locked_ = true;
      locked_ = true;
      return tandrel::async::readyFuture();
    }
    turn_ = std::make_shared<Turn>();
    owner_.waiting_.push_back(turn_);
    return turn_->ready.future();
  }

  void run(std::uint64_t id) {
    id_ = id;
    owner_.running_ = id;
  }

 private:
  ZoneTransactionMixin& owner_;
  std::shared_ptr<Turn> turn_;
  bool locked_ = false;
  std::optional<std::uint64_t> id_;
};

// Hands the lock straight to the longest waiting caller, so transactions run
// in the order in which they began to wait.
void ZoneTransactionMixin::release() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  next->granted = true;
  next->ready.complete();
}

Future<void> ZoneTransactionMixin::zoneTransaction(Action action) {
  if (isInZoneTransaction()) {
    co_await action();
    co_return;
  }
  Hold hold(*this);
  co_await hold.acquire();
  const std::uint64_t id = nextId_++;
  hold.run(id);
  auto zone = Zone::current()->fork().with(transactionKey_, id).build();
  auto done = zone->run([&] { return action(); });
  co_await done;
}

}  // namespace matrix
