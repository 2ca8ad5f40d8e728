#include "matrix/src/database/box_collection.hpp"

#include <exception>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/zone.hpp"

namespace matrix {

using tandrel::async::Future;

bool BoxCollection::isValidBoxName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

BoxCollection::BoxCollection(std::vector<std::string> names,
                             std::shared_ptr<SqliteDatabase> database)
    : names_(std::move(names)), database_(std::move(database)) {}

Future<std::shared_ptr<BoxCollection>> BoxCollection::open(
    std::vector<std::string> names, std::shared_ptr<SqliteDatabase> database) {
  std::vector<SqlStatement> batch;
  for (const auto& name : names) {
    if (!isValidBoxName(name)) throw std::invalid_argument("Invalid box name: " + name);
    batch.push_back(
        {sqlText("CREATE TABLE IF NOT EXISTS " + name + " (k TEXT PRIMARY KEY NOT NULL, v TEXT)"),
         {}});
    batch.push_back({sqlText("DROP INDEX IF EXISTS k_index"), {}});
  }
  database->applyBatch(batch);
  co_return std::shared_ptr<BoxCollection>(
      new BoxCollection(std::move(names), std::move(database)));
}

namespace {

// A value still to encode becomes the statement's last argument.
void addEncoded(SqlStatement& statement, const nlohmann::json& value) {
  statement.arguments.emplace_back(std::in_place_type<std::string>, value.dump());
}

}  // namespace

bool BoxCollection::write(const BoxBase& box, SqlStatement statement, const std::string* key,
                          std::shared_ptr<const nlohmann::json> json) {
  if (batch_) {
    if (!isInZoneTransaction()) {
      throw std::logic_error("A write from outside the running transaction must wait for it");
    }
    auto& batch = *batch_;
    batch.boxesWritten.insert(box.name());
    if (!key) batch.boxesCleared.insert(box.name());
    if (json) batch.boxesWaiting.insert(box.name());
    if (batch.writer && !json && !batch.boxesWaiting.contains(box.name())) {
      // Every earlier write of the box has gone this way too: the rows
      // change in the order they are written.
      batch.forWriter.push_back(std::move(statement));
      if (batch.forWriter.size() >= kWriterChunk) {
        batch.writer->add(std::exchange(batch.forWriter, {}));
      }
      return true;
    }
    const auto position = batch.statements.size();
    if (key) {
      // The key's last write decides its row, whatever came before it (an
      // emptying of the table in between touches the row no more).
      std::string slot;
      slot.reserve(box.name().size() + 1 + key->size());
      slot.append(box.name()).push_back('\0');
      slot.append(*key);
      const auto [last, fresh] = batch.lastWrite.try_emplace(std::move(slot), position);
      if (!fresh) {
        batch.statements[last->second] = {};
        batch.jsonValues[last->second].reset();
        last->second = position;
      }
    }
    batch.statements.push_back(std::move(statement));
    batch.jsonValues.push_back(std::move(json));
    if (!batch.writer) {
      batch.boxOf.push_back(box.name());
      if (batch.statements.size() >= kLargeBatch) startWriter(batch);
    }
    return true;
  }
  if (json) addEncoded(statement, *json);
  // A put is two statements: they land together or not at all.
  database_->applyBatch({std::move(statement)});
  return false;
}

void BoxCollection::startWriter(Batch& batch) {
  batch.writer = std::make_unique<SqliteDatabase::Writer>(*database_);
  std::vector<SqlStatement> ready;
  for (std::size_t i = 0; i < batch.statements.size(); ++i) {
    auto& statement = batch.statements[i];
    if (!statement.sql || batch.jsonValues[i] || batch.boxesWaiting.contains(batch.boxOf[i])) {
      continue;
    }
    ready.push_back(std::exchange(statement, {}));
  }
  batch.boxOf = {};
  batch.writer->add(std::move(ready));
}

bool BoxCollection::clearedInBatch(const BoxBase& box) const {
  return batch_ && batch_->boxesCleared.contains(box.name());
}

bool BoxCollection::batchWillWrite(const BoxBase& box, const std::string& key,
                                   const nlohmann::json* value) const {
  if (!batch_ || !isInZoneTransaction() || batch_->boxesCleared.contains(box.name())) return false;
  std::string slot;
  slot.reserve(box.name().size() + 1 + key.size());
  slot.append(box.name()).push_back('\0');
  slot.append(key);
  const auto last = batch_->lastWrite.find(slot);
  return last != batch_->lastWrite.end() && batch_->jsonValues[last->second].get() == value;
}

std::shared_ptr<BoxBase> BoxCollection::openedBox(const std::string& name) const {
  const auto found = boxes_.find(name);
  return found == boxes_.end() ? nullptr : found->second.lock();
}

Future<void> BoxCollection::transaction(Action action) {
  if (isInZoneTransaction()) {
    // Part of the running transaction: no batch of its own.
    co_await action();
    co_return;
  }
  auto self = shared_from_this();
  // Started outside the co_await expression: GCC 12 destroys the captures of
  // a lambda temporary inside one twice.
  auto done =
      zoneTransaction([self, action = std::move(action)] { return runBatched(self, action); });
  co_await done;
}

// Ends the running batch however its transaction ends: by a commit, by a
// failure, or by its coroutine being destroyed while suspended (its owner
// was cancelled). Nothing uncommitted stays in the caches.
class BoxCollection::BatchScope {
 public:
  BatchScope(std::shared_ptr<BoxCollection> self, std::shared_ptr<Batch> batch)
      : self_(std::move(self)), batch_(std::move(batch)) {
    self_->batch_ = batch_;
  }
  ~BatchScope() {
    if (self_->batch_ == batch_) self_->batch_.reset();
    // Nothing of a dropped batch stays in the table: rolled back before the
    // caches forget it.
    if (!committed_) batch_->writer.reset();
    self_->endBatch(*batch_, committed_);
    for (auto& [committed, dropped] : std::exchange(batch_->endings, {})) {
      if (committed_) {
        committed();
      } else if (dropped) {
        dropped();
      }
    }
    for (const auto& ended : std::exchange(batch_->ended, {})) ended.complete();
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  void close() {
    if (self_->batch_ == batch_) self_->batch_.reset();
  }
  void committed() { committed_ = true; }

 private:
  std::shared_ptr<BoxCollection> self_;
  std::shared_ptr<Batch> batch_;
  bool committed_ = false;
};

Future<void> BoxCollection::runBatched(std::shared_ptr<BoxCollection> self, Action action) {
  auto batch = std::make_shared<Batch>();
  BatchScope scope(self, batch);
  co_await action();
  // Writes from here on are not part of the batch.
  scope.close();
  if (batch->writer || !batch->statements.empty()) self->applyBatch(*batch);
  scope.committed();
}

Future<void> BoxCollection::transactionEnded() {
  if (!batch_) return tandrel::async::readyFuture();
  tandrel::async::Completer<void> ended;
  batch_->ended.push_back(ended);
  return ended.future();
}

void BoxCollection::afterCommit(std::function<void()> committed, std::function<void()> dropped) {
  if (!batch_ || !isInZoneTransaction()) {
    committed();
    return;
  }
  batch_->endings.emplace_back(std::move(committed), std::move(dropped));
}

void BoxCollection::applyBatch(Batch& batch) {
  auto& database = *database_;
  const bool large = batch.writer || batch.statements.size() >= kLargeBatch;
  // One large commit at a time leaves its checkpoint for later, so the log
  // grows by at most one batch beyond what SQLite lets it reach.
  const bool deferCheckpoint = large && !checkpointTimer_.isActive();
  if (batch.writer) {
    // The values left for the commit are encoded here while the writer runs
    // what came before them.
    auto& writer = *batch.writer;
    writer.add(std::exchange(batch.forWriter, {}));
    std::vector<SqlStatement> chunk;
    for (std::size_t i = 0; i < batch.statements.size(); ++i) {
      auto& statement = batch.statements[i];
      if (!statement.sql) continue;
      if (const auto& json = batch.jsonValues[i]) {
        addEncoded(statement, *json);
        batch.jsonValues[i].reset();
      }
      chunk.push_back(std::move(statement));
      if (chunk.size() >= kWriterChunk) writer.add(std::exchange(chunk, {}));
    }
    writer.add(std::move(chunk));
    // The caches need no database: they take the batch's values while the
    // thread commits, and forget them all should the commit fail.
    writer.startCommit(deferCheckpoint);
    try {
      for (const auto& name : batch.boxesWritten) {
        if (auto box = openedBox(name)) box->batchEnded(true);
      }
      batch.cachesSettled = true;
    } catch (...) {
      // endBatch settles them again: a box settled already has nothing left.
    }
    writer.finishCommit();
  } else {
    database.transaction(
        [&] {
          for (std::size_t i = 0; i < batch.statements.size(); ++i) {
            auto& statement = batch.statements[i];
            if (!statement.sql) continue;
            if (const auto& json = batch.jsonValues[i]) addEncoded(statement, *json);
            database.execute(*statement.sql, statement.arguments);
            // Freed while still in the processor's cache, and no encoded
            // value waits for all the others.
            statement = {};
            batch.jsonValues[i].reset();
          }
        },
        deferCheckpoint);
  }
  // The cache then holds the pages a large batch wrote, few of which are
  // read soon, allocated among everything the batch allocated.
  if (large) database.releaseCacheMemory();
  if (deferCheckpoint) scheduleCheckpoint();
}

void BoxCollection::scheduleCheckpoint() {
  std::weak_ptr<BoxCollection> weak = weak_from_this();
  // In the root zone: the timer has no business keeping the transaction's.
  tandrel::async::Zone::root()->run([&] {
    checkpointTimer_ = tandrel::async::Timer(kCheckpointDelay, [weak] {
      const auto self = weak.lock();
      // Closing has copied the log already.
      if (!self || !self->database_->isOpen()) return;
      try {
        self->database_->checkpoint();
      } catch (const SqliteException& e) {
        // The next commit or the close copies it.
        Logs::instance().w("Unable to checkpoint the database", e.what());
      }
    });
  });
}

void BoxCollection::endBatch(const Batch& batch, bool committed) {
  // Dropped: nothing of the batch reached the table, but the caches hold it,
  // and reading again must give what the database really has.
  if (!committed || !batch.cachesSettled) {
    for (const auto& name : batch.boxesWritten) {
      if (auto box = openedBox(name)) box->batchEnded(committed);
    }
  }
}

Future<void> BoxCollection::clear() {
  auto self = shared_from_this();
  return transaction([self]() -> Future<void> {
    for (const auto& name : self->names_) self->database_->execute("DELETE FROM " + name);
    return tandrel::async::readyFuture();
  });
}

Future<void> BoxCollection::close() {
  auto self = shared_from_this();
  return zoneTransaction([self] {
    self->database_->close();
    return tandrel::async::readyFuture();
  });
}

Future<void> BoxCollection::deleteDatabase(std::string path) {
  co_await close();
  SqliteDatabase::deleteDatabase(path);
}

}  // namespace matrix
