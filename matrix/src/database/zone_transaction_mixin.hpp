#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/zone.hpp"

namespace matrix {

// Runs asynchronous actions one after another, each in a zone of its own
// that marks it as the running transaction. Work started from inside that
// zone (awaited or not) counts as part of the transaction, so a transaction
// requested from there joins the running one instead of waiting for itself.
// The object must outlive the transactions it runs.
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
  // A place in the queue; `granted` once the lock was handed to it.
  struct Turn {
    tandrel::async::Completer<void> ready;
    bool granted = false;
  };
  class Hold;
  void release();

  // The value each transaction's zone carries: the id of that transaction.
  // One key per object, so transactions of different databases nest freely.
  tandrel::async::ZoneKey<std::uint64_t> transactionKey_;
  std::optional<std::uint64_t> running_;
  std::uint64_t nextId_ = 1;
  bool locked_ = false;
  std::deque<std::shared_ptr<Turn>> waiting_;
};

}  // namespace matrix
