#include "matrix/src/database/box_collection.hpp"

#include <exception>
#include <utility>

#include "matrix/api/utils/logs.hpp"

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

void BoxCollection::write(SqlStatement statement) {
  if (batch_) {
    batch_->push_back({std::move(statement), !isInZoneTransaction()});
  } else {
    database_->execute(statement.sql, statement.arguments);
  }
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
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  self->batch_.reset();

  std::vector<SqlStatement> statements;
  statements.reserve(batch->size());
  for (auto& entry : *batch) {
    // After a failed action only the writes of unrelated work remain; they
    // were made outside the transaction and their callers saw them succeed.
    if (!failure || entry.fromOutside) statements.push_back(std::move(entry.statement));
  }
  try {
    if (!statements.empty()) self->database_->applyBatch(statements);
  } catch (...) {
    if (!failure)
      failure = std::current_exception();
    else
      Logs::instance().e("Unable to write changes made beside a failed transaction",
                         describeException(std::current_exception()));
  }
  // The caches already hold the dropped writes; reading again gives what the
  // database really has.
  if (failure) {
    self->forgetCachesOfAllBoxes();
    std::rethrow_exception(failure);
  }
}

void BoxCollection::forgetCachesOfAllBoxes() {
  for (auto& [name, weak] : boxes_) {
    if (auto box = weak.lock()) box->clearQuickAccessCache();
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
