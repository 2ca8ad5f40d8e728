#include "matrix/src/database/box_collection.hpp"

#include <exception>
#include <utility>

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
        {"CREATE TABLE IF NOT EXISTS " + name + " (k TEXT PRIMARY KEY NOT NULL, v TEXT)", {}});
    batch.push_back({"DROP INDEX IF EXISTS k_index", {}});
  }
  database->applyBatch(batch);
  co_return std::shared_ptr<BoxCollection>(
      new BoxCollection(std::move(names), std::move(database)));
}

void BoxCollection::write(const BoxBase& box, SqlStatement statement,
                          std::optional<std::string> key) {
  if (batch_ && isInZoneTransaction()) {
    batch_->statements.push_back(std::move(statement));
    batch_->boxesWritten.insert(box.name());
    return;
  }
  database_->execute(statement.sql, statement.arguments);
  if (batch_) batch_->outsideWrites.emplace_back(box.name(), std::move(key));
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

Future<void> BoxCollection::runBatched(std::shared_ptr<BoxCollection> self, Action action) {
  auto batch = std::make_shared<Batch>();
  self->batch_ = batch;
  // Stopped with its owner's scope before the batch was applied: nothing of
  // it reaches the table, and the caches forget what they took from it.
  struct Unapplied {
    BoxCollection& collection;
    Batch& batch;
    bool armed = true;
    ~Unapplied() {
      if (!armed) return;
      collection.batch_.reset();
      for (const auto& name : batch.boxesWritten) {
        if (auto box = collection.openedBox(name)) box->clearQuickAccessCache();
      }
    }
  } unapplied{*self, *batch};
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  unapplied.armed = false;
  self->batch_.reset();

  if (!failure) {
    try {
      if (!batch->statements.empty()) self->database_->applyBatch(batch->statements);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  if (failure) {
    // Nothing of the batch reached the table, but the caches already hold
    // it: reading again must give what the database really has.
    for (const auto& name : batch->boxesWritten) {
      if (auto box = self->openedBox(name)) box->clearQuickAccessCache();
    }
    std::rethrow_exception(failure);
  }
  // A key written from outside and by the transaction now holds the
  // transaction's value in the table, whatever the cache took last.
  for (const auto& [name, key] : batch->outsideWrites) {
    if (!batch->boxesWritten.contains(name)) continue;
    if (auto box = self->openedBox(name)) {
      if (key) {
        box->forgetKey(*key);
      } else {
        box->clearQuickAccessCache();
      }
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
