#pragma once

// One key-value table of a BoxCollection with its read caches.

#include <cstdint>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class BoxCollection;

// The value of a map or list box: shared and read-only, so that reads through
// the cache copy nothing. To change one, change a copy of `json()` (copies of
// nlohmann::json are deep).
template <nlohmann::json::value_t Kind>
class ReadOnlyJson {
 public:
  // Implicit, so that callers can put a plain JSON value.
  ReadOnlyJson(nlohmann::json value)  // NOLINT(google-explicit-constructor)
      : value_(std::make_shared<const nlohmann::json>(std::move(value))) {
    if (value_->type() != Kind) {
      throw std::invalid_argument(std::string("Expected a JSON ") +
                                  (Kind == nlohmann::json::value_t::object ? "object" : "array") +
                                  " but got " + value_->type_name());
    }
  }

  const nlohmann::json& json() const { return *value_; }
  const nlohmann::json& operator*() const { return *value_; }
  const nlohmann::json* operator->() const { return value_.get(); }

  // True when both are the very same stored object.
  bool isSameObject(const ReadOnlyJson& other) const { return value_ == other.value_; }

  friend bool operator==(const ReadOnlyJson& a, const ReadOnlyJson& b) {
    return *a.value_ == *b.value_;
  }
  friend bool operator==(const ReadOnlyJson& a, const nlohmann::json& b) { return *a.value_ == b; }

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

using JsonMap = ReadOnlyJson<nlohmann::json::value_t::object>;
using JsonList = ReadOnlyJson<nlohmann::json::value_t::array>;

// The value types a box can hold.
template <class V>
concept BoxValue =
    std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonList> || std::is_same_v<V, std::string> ||
    std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, bool>;

namespace detail {

// The text of column v for a value, and back.
std::string encodeDouble(double value);
double decodeDouble(const std::string& text);
std::int64_t decodeInteger(const std::string& text);
nlohmann::json decodeJson(const std::string& text);

template <BoxValue V>
std::string encodeBoxValue(const V& value) {
  if constexpr (std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonList>) {
    return value->dump();
  } else if constexpr (std::is_same_v<V, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<V, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return std::to_string(value);
  } else {
    return encodeDouble(value);
  }
}

template <BoxValue V>
V decodeBoxValue(const std::string& text) {
  if constexpr (std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonList>) {
    return V(decodeJson(text));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<V, bool>) {
    return text == "true";
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return decodeInteger(text);
  } else {
    return decodeDouble(text);
  }
}

}  // namespace detail

// What every box shares, whatever its value type: the table, its statements
// and the way writes reach the database.
class BoxBase {
 public:
  BoxBase(std::string name, std::shared_ptr<BoxCollection> collection);
  virtual ~BoxBase() = default;
  BoxBase(const BoxBase&) = delete;
  BoxBase& operator=(const BoxBase&) = delete;

  const std::string& name() const { return name_; }

  // Forgets the quick-access cache and the key cache.
  virtual void clearQuickAccessCache() = 0;
  // Forgets what the caches know of one key (the key cache as a whole).
  virtual void forgetKey(const std::string& key) = 0;

 protected:
  // Into the running transaction's batch when made inside it, else at once.
  // `key` is nullopt for a write to the whole table.
  void write(SqlStatement statement, std::optional<std::string> key);
  SqlResult select(const std::string& sql, const std::vector<SqlValue>& arguments = {});
  static std::optional<std::string> textOf(const SqlValue& value);
  static std::string keyOf(const SqlValue& value);

  // Statements of this table, built once from the validated table name.
  const std::string selectValueSql_;
  const std::string selectKeysSql_;
  const std::string selectAllSql_;
  const std::string putSql_;
  const std::string deleteSql_;
  const std::string clearSql_;
  std::string selectManySql(std::size_t count) const;

  // All keys of the table in insertion order, with constant-time updates.
  class KeyCache {
   public:
    void insert(const std::string& key);
    void erase(const std::string& key);
    std::vector<std::string> keys() const { return {order_.begin(), order_.end()}; }

   private:
    std::list<std::string> order_;
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
  };

 private:
  std::string name_;
  std::shared_ptr<BoxCollection> collection_;
};

template <BoxValue V>
class Box final : public BoxBase {
 public:
  // A multi-key read asks for at most this many keys per statement.
  static constexpr std::size_t kMaxKeysPerQuery = 800;

  using BoxBase::BoxBase;

  tandrel::async::Future<std::optional<V>> get(std::string key) { co_return getNow(key); }

  tandrel::async::Future<std::vector<std::optional<V>>> getAll(std::vector<std::string> keys) {
    co_return getAllNow(keys);
  }

  // In the table's order, then in the order keys were added.
  tandrel::async::Future<std::vector<std::string>> getAllKeys() {
    if (!keyCache_) {
      KeyCache keys;
      for (const auto& row : select(selectKeysSql_).rows) keys.insert(keyOf(row.at(0)));
      keyCache_ = std::move(keys);
    }
    co_return keyCache_->keys();
  }

  // Every row in the table's order, straight from the table; the caches are
  // neither read nor filled. A row without a value is left out.
  tandrel::async::Future<std::vector<std::pair<std::string, V>>> getAllValues() {
    std::vector<std::pair<std::string, V>> values;
    for (const auto& row : select(selectAllSql_).rows) {
      if (auto value = decodeRow(row.at(1))) {
        values.emplace_back(keyOf(row.at(0)), std::move(*value));
      }
    }
    co_return values;
  }

  tandrel::async::Future<void> put(std::string key, V value) {
    write({putSql_, {key, detail::encodeBoxValue(value)}}, key);
    if (keyCache_) keyCache_->insert(key);
    cache_.insert_or_assign(std::move(key), std::move(value));
    co_return;
  }

  tandrel::async::Future<void> deleteKey(std::string key) {
    write({deleteSql_, {key}}, key);
    if (keyCache_) keyCache_->erase(key);
    cache_.insert_or_assign(std::move(key), std::nullopt);
    co_return;
  }

  tandrel::async::Future<void> clear() {
    write({clearSql_, {}}, std::nullopt);
    clearQuickAccessCache();
    co_return;
  }

  void clearQuickAccessCache() override {
    cache_.clear();
    keyCache_.reset();
  }

  void forgetKey(const std::string& key) override {
    cache_.erase(key);
    keyCache_.reset();
  }

 private:
  std::optional<V> decodeRow(const SqlValue& column) {
    auto text = textOf(column);
    if (!text) return std::nullopt;
    return detail::decodeBoxValue<V>(*text);
  }

  std::optional<V> getNow(const std::string& key) {
    if (auto cached = cache_.find(key); cached != cache_.end()) return cached->second;
    const auto result = select(selectValueSql_, {key});
    std::optional<V> value;
    if (!result.rows.empty()) value = decodeRow(result.rows.front().at(0));
    cache_.insert_or_assign(key, value);
    return value;
  }

  std::vector<std::optional<V>> getAllNow(const std::vector<std::string>& keys) {
    std::vector<std::optional<V>> values;
    values.reserve(keys.size());
    bool allCached = true;
    for (const auto& key : keys) {
      auto cached = cache_.find(key);
      if (cached == cache_.end()) {
        allCached = false;
        break;
      }
      values.push_back(cached->second);
    }
    if (allCached) return values;

    if (keys.size() > kMaxKeysPerQuery) {
      const auto half = static_cast<std::ptrdiff_t>(keys.size() / 2);
      auto first = getAllNow(std::vector<std::string>(keys.begin(), keys.begin() + half));
      auto rest = getAllNow(std::vector<std::string>(keys.begin() + half, keys.end()));
      first.insert(first.end(), std::make_move_iterator(rest.begin()),
                   std::make_move_iterator(rest.end()));
      return first;
    }

    std::vector<SqlValue> arguments(keys.begin(), keys.end());
    std::unordered_map<std::string, std::optional<V>> found;
    for (const auto& row : select(selectManySql(keys.size()), arguments).rows) {
      found.insert_or_assign(keyOf(row.at(0)), decodeRow(row.at(1)));
    }
    values.clear();
    for (const auto& key : keys) {
      auto hit = found.find(key);
      values.push_back(hit == found.end() ? std::nullopt : hit->second);
    }
    for (auto& [key, value] : found) cache_.insert_or_assign(key, std::move(value));
    return values;
  }

  // Every value read or written so far; a key mapped to nullopt is known absent.
  std::unordered_map<std::string, std::optional<V>> cache_;
  std::optional<KeyCache> keyCache_;
};

}  // namespace matrix
