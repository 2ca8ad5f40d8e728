#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/zone.hpp"

namespace matrix {

// Runs asynchronous actions one after another, each in a zone of its own
// that marks it as the running transaction. Work started from inside that
// zone (awaited or not) counts as part of the transaction, so a transaction
// requested from there joins the running one instead of waiting for itself.
// The object must outlive the transactions it runs. A transaction stopped
// with its owner's cancellation scope lets go of its turn.
class ZoneTransactionMixin {
 public:
  using Action = std::function<tandrel::async::Future<void>()>;

  ZoneTransactionMixin() = default;
  ZoneTransactionMixin(const ZoneTransactionMixin&) = delete;
  ZoneTransactionMixin& operator=(const ZoneTransactionMixin&) = delete;

  // Runs `action` inside the running transaction when called from its zone
  // chain; otherwise waits its turn (first come, first served) and runs it
  // as a transaction of its own.
  tandrel::async::Future<void> zoneTransaction(Action action);

  // True when the current zone chain belongs to the running transaction.
  bool isInZoneTransaction() const;

 protected:
  ~ZoneTransactionMixin() = default;

 private:
  // Holding one is holding the turn; letting go hands it to the next.
  class Lease {
   public:
    explicit Lease(ZoneTransactionMixin* owner) : owner_(owner) {}
    Lease(Lease&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_) owner_->release();
    }

   private:
    ZoneTransactionMixin* owner_;
  };

  tandrel::async::Future<Lease> acquire();
  void release();

  // The value each transaction's zone carries: the id of that transaction.
  // One key per object, so transactions of different databases nest freely.
  tandrel::async::ZoneKey<std::uint64_t> transactionKey_;
  std::optional<std::uint64_t> running_;
  // The zone last asked about and the answer for it, within the transaction
  // of that id: the store asks once or more for each write and read, mostly
  // from the same zone. Held weakly, so that no other zone can take its
  // address while it counts.
  mutable std::weak_ptr<const tandrel::async::Zone> askedZone_;
  mutable const tandrel::async::Zone* askedPointer_ = nullptr;
  mutable std::uint64_t askedFor_ = 0;
  mutable bool askedInside_ = false;
  std::uint64_t nextId_ = 1;
  bool locked_ = false;
  std::deque<tandrel::async::Completer<Lease>> waiting_;
};

}  // namespace matrix
