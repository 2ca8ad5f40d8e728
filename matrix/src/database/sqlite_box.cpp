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

double decodeDouble(const std::string& text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end)
    throw std::invalid_argument("Invalid number in database: " + text);
  return value;
}

std::int64_t decodeInteger(const std::string& text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  const auto* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) {
    throw std::invalid_argument("Invalid integer in database: " + text);
  }
  return value;
}

nlohmann::json decodeJson(const std::string& text) { return parseJson(text); }

}  // namespace detail

void BoxBase::KeyCache::insert(const std::string& key) {
  if (index_.contains(key)) return;
  order_.push_back(key);
  index_.emplace(order_.back(), std::prev(order_.end()));
}

void BoxBase::KeyCache::erase(const std::string& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return;
  auto position = found->second;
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

BoxBase::BoxBase(std::string name, std::shared_ptr<BoxCollection> collection)
    : selectValueSql_("SELECT v FROM " + checkedName(name) + " WHERE k = ?"),
      selectKeysSql_("SELECT k FROM " + name),
      selectAllSql_("SELECT * FROM " + name),
      putSql_("INSERT OR REPLACE INTO " + name + " (k, v) VALUES (?, ?)"),
      deleteSql_("DELETE FROM " + name + " WHERE k = ?"),
      clearSql_("DELETE FROM " + name),
      name_(std::move(name)),
      collection_(std::move(collection)) {}

std::string BoxBase::selectManySql(std::size_t count) const {
  std::string sql = "SELECT * FROM " + name_ + " WHERE k IN (";
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return sql;
}

void BoxBase::write(SqlStatement statement, std::optional<std::string> key) {
  collection_->write(*this, std::move(statement), std::move(key));
}

SqlResult BoxBase::select(const std::string& sql, const std::vector<SqlValue>& arguments) {
  return collection_->database().query(sql, arguments);
}

std::optional<std::string> BoxBase::textOf(const SqlValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  const char* type = std::holds_alternative<std::int64_t>(value) ? "int"
                     : std::holds_alternative<double>(value)     ? "double"
                                                                 : "bytes";
  throw std::runtime_error(
      std::string("Wrong database type! Expected String but got one of type ") + type);
}

std::string BoxBase::keyOf(const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  throw std::runtime_error("Wrong database type! Expected a text key");
}

}  // namespace matrix
