#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "matrix/src/database/sqlite_box.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/database/zone_transaction_mixin.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// The boxes of one database and its transactions. Transactions run one after
// another; a transaction requested from inside the running one joins it. The
// writes of a transaction are collected and committed in one SQLite
// transaction when its action ends, and dropped when the action fails. Once a
// transaction has written many, the writes that need nothing more from it
// (final texts, deletes, emptied tables of boxes with no value still to
// encode) run on the database's writer thread as they come, and the commit
// is left with the rest. Work outside the running transaction never joins
// its batch: its writes wait for it, each then a short transaction of its
// own, so a failing transaction cannot take them along and its commit never
// writes an older value over them; its reads see what is committed.
class BoxCollection : public ZoneTransactionMixin,
                      public std::enable_shared_from_this<BoxCollection> {
 public:
  // Creates the table of every name. Names come from code, never from
  // outside input; one that is not a plain table name is refused.
  static tandrel::async::Future<std::shared_ptr<BoxCollection>> open(
      std::vector<std::string> names, std::shared_ptr<SqliteDatabase> database);

  // The box of a known name. Opening a name again gives the same box while it
  // lives, so every user of a table shares one cache.
  template <BoxValue V>
  std::shared_ptr<Box<V>> openBox(const std::string& name);

  // The action object is kept until its future completes, so a coroutine
  // lambda may capture by value. Start it outside any co_await expression
  // (`auto done = transaction(...); co_await done;`): GCC 12 destroys the
  // captures of a lambda temporary inside one twice.
  tandrel::async::Future<void> transaction(Action action);

  // Runs `committed` once the running transaction has committed, or
  // `dropped` (when given) once it has failed or been dropped, each in the
  // order given; outside a transaction `committed` runs at once. Neither may
  // throw: they run where the transaction ends.
  void afterCommit(std::function<void()> committed, std::function<void()> dropped = {});

  // Empties every table, one statement after the other, as a transaction.
  tandrel::async::Future<void> clear();
  // Waits for the running transaction, then closes the database.
  tandrel::async::Future<void> close();
  tandrel::async::Future<void> deleteDatabase(std::string path);

  const std::vector<std::string>& boxNames() const { return names_; }
  SqliteDatabase& database() { return *database_; }

  // Whether a transaction runs that the caller is no part of.
  bool outsideRunningTransaction() const { return batch_ && !isInZoneTransaction(); }
  // Whether the box's table may hold rows the running transaction has not
  // committed: its writer has written them already.
  bool tableHoldsUncommitted(const BoxBase& box) const {
    return batch_ && batch_->writer && batch_->boxesWritten.contains(box.name());
  }
  // Completes once the running transaction has ended, committed or not.
  tandrel::async::Future<void> transactionEnded();

  // Used by boxes: a write made inside the running transaction joins its
  // batch (then true); with no transaction running it runs at once. One
  // from outside a running transaction is refused (std::logic_error): it
  // must wait for its turn. `key` is the key written, or nullptr when the
  // write touches the whole table.
  // A `json` value is added to the statement's arguments as text when the
  // statement runs; a later write of the same key in the batch replaces an
  // earlier one, which then never runs.
  bool write(const BoxBase& box, SqlStatement statement, const std::string* key,
             std::shared_ptr<const nlohmann::json> json = nullptr);
  // Whether the running transaction's batch empties the box's table.
  bool clearedInBatch(const BoxBase& box) const;
  // Whether the running transaction's last write of a key puts this very
  // value, still to be encoded at the commit, with no emptying of the table
  // since: then changing the value changes what the commit writes.
  bool batchWillWrite(const BoxBase& box, const std::string& key,
                      const nlohmann::json* value) const;

  // Whether a name can be a table name of a collection.
  static bool isValidBoxName(const std::string& name);

  // Statements of a batch whose commit leaves the page cache emptied and
  // its checkpoint for a moment later; from here on its writes go to the
  // writer thread as they come.
  static constexpr std::size_t kLargeBatch = 1000;
  // Statements handed to the writer thread at a time.
  static constexpr std::size_t kWriterChunk = 256;
  // How long after a large commit its write-ahead log is copied into the
  // file: what the answer changed is shown first.
  static constexpr tandrel::async::Duration kCheckpointDelay = std::chrono::seconds(1);

 private:
  BoxCollection(std::vector<std::string> names, std::shared_ptr<SqliteDatabase> database);

  // What the running transaction has written so far.
  struct Batch {
    std::vector<SqlStatement> statements;
    // The JSON value of each statement that still has to be encoded (else
    // null), by the statement's position.
    std::vector<std::shared_ptr<const nlohmann::json>> jsonValues;
    // The position of the last statement that wrote a key, by box name and
    // key joined by a NUL character.
    std::unordered_map<std::string, std::size_t> lastWrite;
    // Boxes the transaction wrote: their caches hold its uncommitted values.
    std::set<std::string> boxesWritten;
    // Boxes the transaction emptied: their tables still hold the old rows.
    std::set<std::string> boxesCleared;
    // The box of each statement, until the writer starts.
    std::vector<std::string> boxOf;
    // Boxes with a value still to encode at the commit: every later write of
    // theirs waits for the commit too, so their rows change in order.
    std::set<std::string> boxesWaiting;
    // Once the batch is large: the open transaction the writes go to as they
    // come, and those not handed over yet.
    std::unique_ptr<SqliteDatabase::Writer> writer;
    std::vector<SqlStatement> forWriter;
    // What runs once the batch is committed, or dropped.
    std::vector<std::pair<std::function<void()>, std::function<void()>>> endings;
    // Readers outside the transaction waiting for it to end.
    std::vector<tandrel::async::Completer<void>> ended;
    // Whether the boxes took the batch's values as committed while the
    // writer's COMMIT ran; a failed commit makes them forget them again.
    bool cachesSettled = false;
  };

  class BatchScope;
  static tandrel::async::Future<void> runBatched(std::shared_ptr<BoxCollection> self,
                                                 Action action);
  // Opens the writer's transaction and hands it what the batch has so far.
  void startWriter(Batch& batch);
  // Applies (the rest of) a batch and commits its SQLite transaction.
  void applyBatch(Batch& batch);
  void scheduleCheckpoint();
  // Settles the caches of the boxes a batch wrote once it is committed or dropped.
  void endBatch(const Batch& batch, bool committed);
  std::shared_ptr<BoxBase> openedBox(const std::string& name) const;

  std::vector<std::string> names_;
  std::shared_ptr<SqliteDatabase> database_;
  std::shared_ptr<Batch> batch_;
  std::map<std::string, std::weak_ptr<BoxBase>> boxes_;
  // The checkpoint a large commit left for later.
  tandrel::async::Timer checkpointTimer_;
};

template <BoxValue V>
std::shared_ptr<Box<V>> BoxCollection::openBox(const std::string& name) {
  bool known = false;
  for (const auto& candidate : names_) known = known || candidate == name;
  if (!known) {
    throw std::invalid_argument("Box with name " + name +
                                " is not in the known box names of this collection.");
  }
  if (auto open = boxes_[name].lock()) {
    auto typed = std::dynamic_pointer_cast<Box<V>>(open);
    if (!typed) throw std::logic_error("Box " + name + " is already open with another value type");
    return typed;
  }
  auto box = std::make_shared<Box<V>>(name, shared_from_this());
  boxes_[name] = box;
  return box;
}

}  // namespace matrix
