/*
 * Holds what a key-value table box needs whatever its value type: text codecs for numbers and
 * JSON, the table's SQL texts, and the calls into the shared collection. A write goes to the
 * collection, whose answer (queued in the running transaction's batch, or run at once) decides
 * which of the box's flags changes. Reads go to the database through select(), and textOf() and
 * keyOf() check the column types of the rows it hands over. writtenInBatch_ and the cached
 * emptiness of the table are what the typed boxes consult to decide whether a read must wait, or
 * needs a statement at all.
 */
#include "matrix/src/database/sqlite_box.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/src/database/box_collection.hpp"

namespace matrix {

namespace detail {

std::string encodeDouble(double value) {
  // Shortest text that reads back as the same number.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) throw std::invalid_argument("Unable to encode number");
  return std::string(buffer, end);
}

// The whole text must be one number: "1.5" reads back, while "1.5x", an empty text or a value out
// of range throws.
double decodeDouble(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end)
    throw std::invalid_argument("Invalid number in database: " + std::string(text));
  return value;
}

std::int64_t decodeInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  const auto* end = text.data() + text.size();
  // from_chars takes a minus sign but no plus, so one leading plus is skipped: "+42" gives 42.
  // "12.0" still throws, because parsing stops at the point.
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) {
    throw std::invalid_argument("Invalid integer in database: " + std::string(text));
  }
  return value;
}

nlohmann::json decodeJson(std::string_view text) { return parseJson(text); }

}  // namespace detail

void BoxBase::KeyCache::insert(const std::string& key) {
  if (index_.contains(key)) return;
  order_.push_back(key);
  // The index key is a view into the list node's own string, not into the argument. List nodes
  // never move, so view and iterator stay valid until that node is erased.
  index_.emplace(order_.back(), std::prev(order_.end()));
}

void BoxBase::KeyCache::erase(const std::string& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return;
  auto position = found->second;
  // The index entry goes first, since its key views the text that the list node owns.
  index_.erase(found);
  order_.erase(position);
}

namespace {

std::string checkedName(std::string name) {
  if (!BoxCollection::isValidBoxName(name)) {
    throw std::invalid_argument("Invalid box name: " + name);
  }
  return name;
}

}  // namespace

// A table name cannot be a bound parameter, so it is validated before it is joined into any SQL.
// Members are initialized in declaration order: the first statement makes the check for all that
// follow, and name_ must stay declared after them because it moves the name away.
BoxBase::BoxBase(std::string name, std::shared_ptr<BoxCollection> collection)
    : selectValueSql_(sqlText("SELECT v FROM " + checkedName(name) + " WHERE k = ?")),
      selectKeysSql_(sqlText("SELECT k FROM " + name)),
      selectAllSql_(sqlText("SELECT * FROM " + name)),
      // Not INSERT OR REPLACE: on a NOT NULL key that makes SQLite keep a
      // statement journal for every row, which the cipher encrypts too.
      putSql_(sqlText("DELETE FROM " + name + " WHERE k = ?1; INSERT INTO " + name +
                      " (k, v) VALUES (?1, ?2)")),
      insertSql_(sqlText("INSERT INTO " + name + " (k, v) VALUES (?1, ?2)")),
      deleteSql_(sqlText("DELETE FROM " + name + " WHERE k = ?")),
      clearSql_(sqlText("DELETE FROM " + name)),
      anyRowSql_(sqlText("SELECT k FROM " + name + " LIMIT 1")),
      selectRangeSql_(sqlText("SELECT k, v FROM " + name +
                              " WHERE k >= ?1 AND k < ?2 ORDER BY k LIMIT ?3 OFFSET ?4")),
      name_(std::move(name)),
      collection_(std::move(collection)) {}

// Gives 3 keys size 4 in slot 2, and 600 keys size 800 in slot 10, as doubling 512 would pass the
// limit. A count above 800 would get too few placeholders, so readMany() splits first. A later
// call may grow the vector and invalidate the returned reference.
const std::string& BoxBase::selectManySql(std::size_t count, std::size_t& padded) {
  // 1, 2, 4, ... 512 keys, then the most one statement takes.
  std::size_t size = 1;
  std::size_t slot = 0;
  while (size < count && size * 2 <= kMaxKeysPerQuery) {
    size *= 2;
    ++slot;
  }
  if (size < count) {
    size = kMaxKeysPerQuery;
    ++slot;
  }
  padded = size;
  if (selectManySql_.size() <= slot) selectManySql_.resize(slot + 1);
  auto& sql = selectManySql_[slot];
  if (sql.empty()) {
    sql = "SELECT * FROM " + name_ + " WHERE k IN (";
    for (std::size_t i = 0; i < size; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
  }
  return sql;
}

bool BoxBase::write(SqlStatement statement, const std::string* key,
                    std::shared_ptr<const nlohmann::json> json) {
  const bool batched = collection_->write(*this, std::move(statement), key, std::move(json));
  if (batched) {
    // A known-empty table stays known empty here: its rows arrive only at the commit, and
    // batchEnded() forgets the emptiness then.
    writtenInBatch_ = true;
  } else {
    // Written at once: the table may have a row now.
    forgetTableEmpty();
  }
  return batched;
}

bool BoxBase::outsideRunningTransaction() const {
  return collection_->outsideRunningTransaction();
}

tandrel::async::Future<void> BoxBase::writeInTurn(
    std::function<tandrel::async::Future<void>()> write) {
  return collection_->transaction(std::move(write));
}

bool BoxBase::mustWaitForCommit() const {
  return readsPastTransaction() && collection_->tableHoldsUncommitted(*this);
}

tandrel::async::Future<bool> BoxBase::awaitCommittedTable() {
  // Both conditions are checked again after each wait, because another transaction may have
  // started and written this table before this read resumes.
  while (readsPastTransaction()) {
    if (!collection_->tableHoldsUncommitted(*this)) co_return true;
    co_await collection_->transactionEnded();
  }
  co_return false;
}

bool BoxBase::tableKnownEmpty() {
  if (tableRows_ == TableRows::unknown) {
    bool any = false;
    select(*anyRowSql_, {}, [&](const SqlRow&) { any = true; });
    tableRows_ = any ? TableRows::some : TableRows::none;
  }
  return tableRows_ == TableRows::none;
}

bool BoxBase::clearedInBatch() const { return collection_->clearedInBatch(*this); }

bool BoxBase::batchWillWrite(const std::string& key, const nlohmann::json* value) const {
  return collection_->batchWillWrite(*this, key, value);
}

bool BoxBase::inZoneTransaction() const { return collection_->isInZoneTransaction(); }

void BoxBase::select(std::string_view sql, const std::vector<SqlValue>& arguments,
                     const std::function<void(const SqlRow&)>& row) {
  collection_->database().queryEach(sql, arguments, row);
}

// The view points into the row, so it must be used or copied before the row is gone.
std::optional<std::string_view> BoxBase::textOf(const SqlRow& row, int column) {
  switch (row.type(column)) {
    case SqlRow::Type::Null:
      return std::nullopt;
    case SqlRow::Type::Text:
      return row.text(column);
    case SqlRow::Type::Integer:
      throw std::runtime_error("Wrong database type! Expected String but got one of type int");
    case SqlRow::Type::Real:
      throw std::runtime_error("Wrong database type! Expected String but got one of type double");
    case SqlRow::Type::Blob:
      break;
  }
  throw std::runtime_error("Wrong database type! Expected String but got one of type bytes");
}

std::string BoxBase::keyOf(const SqlRow& row, int column) {
  if (row.type(column) == SqlRow::Type::Text) return std::string(row.text(column));
  throw std::runtime_error("Wrong database type! Expected a text key");
}

}  // namespace matrix
