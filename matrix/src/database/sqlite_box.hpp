#pragma once

// One key-value table of a BoxCollection with its read caches.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/utils/async/background.hpp"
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
      : value_(std::make_shared<nlohmann::json>(std::move(value))) {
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
  std::shared_ptr<const nlohmann::json> shared() const { return value_; }

  friend bool operator==(const ReadOnlyJson& a, const ReadOnlyJson& b) {
    return *a.value_ == *b.value_;
  }
  friend bool operator==(const ReadOnlyJson& a, const nlohmann::json& b) { return *a.value_ == b; }

 private:
  friend struct PendingJson;

  // Read-only to everyone; only a box changes a value it holds unshared.
  std::shared_ptr<nlohmann::json> value_;
};

// How a box reaches the value it holds for a running transaction.
struct PendingJson {
  template <nlohmann::json::value_t Kind>
  static nlohmann::json* object(const ReadOnlyJson<Kind>& value, long holders) {
    return value.value_.use_count() == holders ? value.value_.get() : nullptr;
  }
};

using JsonMap = ReadOnlyJson<nlohmann::json::value_t::object>;
using JsonArray = ReadOnlyJson<nlohmann::json::value_t::array>;

// The value types a box can hold.
template <class V>
concept BoxValue =
    std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray> || std::is_same_v<V, std::string> ||
    std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> || std::is_same_v<V, bool>;

namespace detail {

// The text of column v for a value, and back.
std::string encodeDouble(double value);
double decodeDouble(std::string_view text);
std::int64_t decodeInteger(std::string_view text);
nlohmann::json decodeJson(std::string_view text);

template <BoxValue V>
std::string encodeBoxValue(const V& value) {
  if constexpr (std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>) {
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
V decodeBoxValue(std::string_view text) {
  if constexpr (std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>) {
    return V(decodeJson(text));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return std::string(text);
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
  // A multi-key read asks for at most this many keys per statement.
  static constexpr std::size_t kMaxKeysPerQuery = 800;

  BoxBase(std::string name, std::shared_ptr<BoxCollection> collection);
  virtual ~BoxBase() = default;
  BoxBase(const BoxBase&) = delete;
  BoxBase& operator=(const BoxBase&) = delete;

  const std::string& name() const { return name_; }

  // Forgets the quick-access cache and the key cache.
  virtual void clearQuickAccessCache() = 0;
  // Forgets what the caches know of one key (the key cache as a whole).
  virtual void forgetKey(const std::string& key) = 0;
  // The running transaction's batch, which this box wrote, was committed or
  // dropped: its values become ordinary cache entries or are forgotten.
  virtual void batchEnded(bool committed) = 0;

  // Whether the caller, outside the running transaction, must wait for it
  // to end before it reads the table: its writer has written rows here that
  // are not committed yet. Reads that return futures wait on their own.
  bool mustWaitForCommit() const;

 protected:
  // Into the running transaction's batch when made inside it (then true),
  // else at once. `key` is the key written, nullptr for the whole table.
  // A `json` value becomes the statement's last argument as text only when
  // the statement runs.
  bool write(SqlStatement statement, const std::string* key,
             std::shared_ptr<const nlohmann::json> json = nullptr);
  // Whether the running transaction's batch empties this table on commit:
  // until then the table still holds rows that reads must not see.
  bool clearedInBatch() const;
  bool batchWillWrite(const std::string& key, const nlohmann::json* value) const;
  bool inZoneTransaction() const;
  // Whether a transaction runs that the caller is no part of.
  bool outsideRunningTransaction() const;
  // A write from outside a running transaction, run as a transaction of its
  // own once the running one has ended (and those waiting before it).
  tandrel::async::Future<void> writeInTurn(std::function<tandrel::async::Future<void>()> write);
  // Whether a read is made outside the running transaction, which wrote this
  // table. It sees only what is committed: neither the transaction's values
  // nor the key cache they keep up to date, and it fills no cache, whose
  // entries the commit would leave stale.
  bool readsPastTransaction() const { return writtenInBatch_ && outsideRunningTransaction(); }
  // For such a read: waits while the table may hold rows the transaction has
  // not committed. False once the read no longer reads past a transaction.
  tandrel::async::Future<bool> awaitCommittedTable();
  // Set while the running transaction's batch holds writes of this table.
  bool writtenInBatch_ = false;
  // Whether the table holds no row at all, asked once: then a key the caches
  // do not know is absent without a statement, as on a new store. Forgotten
  // whenever a row may have reached the table since; a table once seen with
  // rows is always asked.
  bool tableKnownEmpty();
  // Whether a read of the table can find a row this transaction may see.
  bool tableMayHoldRows() { return !clearedInBatch() && !tableKnownEmpty(); }
  void forgetTableEmpty() {
    if (tableRows_ == TableRows::none) tableRows_ = TableRows::unknown;
  }
  void select(std::string_view sql, const std::vector<SqlValue>& arguments,
              const std::function<void(const SqlRow&)>& row);
  // The text of a column, nullopt for NULL; any other type is refused.
  static std::optional<std::string_view> textOf(const SqlRow& row, int column);
  static std::string keyOf(const SqlRow& row, int column);
  // Built in place: an initializer list would copy each text once more.
  static std::vector<SqlValue> arguments(const std::string& key,
                                         std::optional<std::string> value = std::nullopt) {
    std::vector<SqlValue> values;
    values.reserve(value ? 2 : 1);
    values.emplace_back(std::in_place_type<std::string>, key);
    if (value) values.emplace_back(std::in_place_type<std::string>, std::move(*value));
    return values;
  }
  static std::vector<SqlValue> arguments(const std::string& key, SharedText value) {
    auto values = arguments(key);
    values.emplace_back(std::move(value));
    return values;
  }

  // Statements of this table, built once from the validated table name.
  const SqlText selectValueSql_;
  const SqlText selectKeysSql_;
  const SqlText selectAllSql_;
  const SqlText putSql_;
  // A put of a key the table cannot hold yet: no row to delete first.
  const SqlText insertSql_;
  const SqlText deleteSql_;
  const SqlText clearSql_;
  const SqlText anyRowSql_;
  // Keys in [?1, ?2) in key order, ?3 rows at most (-1: all) from row ?4 on.
  const SqlText selectRangeSql_;
  // A multi-key read for `count` keys, padded with NULL keys to one of a few
  // sizes so that few texts are built and prepared. Returns the padded size.
  const std::string& selectManySql(std::size_t count, std::size_t& padded);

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
  enum class TableRows { unknown, none, some };

  std::string name_;
  std::shared_ptr<BoxCollection> collection_;
  TableRows tableRows_ = TableRows::unknown;
  std::vector<std::string> selectManySql_;
};

template <BoxValue V>
class Box final : public BoxBase {
 public:
  using BoxBase::BoxBase;

  // Keeps at most `maxValues` read values, dropping the least recently used;
  // 0 keeps every value. Values written by the running transaction stay
  // until it ends, whatever the bound: the table does not have them yet.
  void limitCache(std::size_t maxValues) {
    limit_ = maxValues;
    trim();
  }
  // Values (and known-absent keys) held in the cache, for diagnostics.
  std::size_t cachedValueCount() const { return order_.size() + pending_.size(); }

  // For a table whose rows a transaction writes once each (events, state):
  // a put inside a transaction encodes its value at once and the box keeps
  // only that text until the commit, so that the trees of a large answer
  // are freed as it is processed rather than all after it. Reading such a
  // value back before the commit decodes it again.
  void encodeWhenPut()
    requires(std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>)
  {
    encodeWhenPut_ = true;
  }

  tandrel::async::Future<std::optional<V>> get(std::string key) {
    if (readsPastTransaction() && co_await awaitCommittedTable()) {
      co_return getPastPending(key, true);
    }
    co_return getNow(key);
  }

  // The value the running transaction put for a key, to change in place, or
  // nullptr when there is none or a reader still holds it (values are
  // shared read-only). A change made through it is what the commit writes:
  // a list that grows by one entry per event of an answer is then neither
  // copied nor queued again for each event.
  nlohmann::json* pendingForChange(const std::string& key)
    requires(std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>)
  {
    const auto found = pending_.find(key);
    if (found == pending_.end() || outsideRunningTransaction()) return nullptr;
    const auto* value = std::get_if<std::optional<V>>(&found->second);
    if (!value || !*value) return nullptr;
    // Held here and by the batch's statement only.
    auto* json = PendingJson::object(**value, 2);
    return json && batchWillWrite(key, json) ? json : nullptr;
  }

  tandrel::async::Future<std::vector<std::optional<V>>> getAll(std::vector<std::string> keys) {
    const bool pastTransaction = readsPastTransaction() && co_await awaitCommittedTable();
    co_return getAllNow(keys, pastTransaction);
  }

  // Reads the keys the cache does not know yet in a few statements and keeps
  // what it finds, and which keys are absent, so that gets of these keys
  // that follow need no statement each. More keys than the bound are left
  // alone: they would push each other out before they are asked for.
  tandrel::async::Future<void> preload(std::vector<std::string> keys) {
    if (limit_ != 0 && keys.size() > limit_) co_return;
    // What such a read finds is not kept.
    if (readsPastTransaction()) co_return;
    // Then every key the caches do not know is absent already.
    if (!tableMayHoldRows()) co_return;
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!knows(keys[i])) missing.push_back(i);
    }
    if (missing.empty()) co_return;
    std::unordered_map<std::string_view, std::optional<V>> found;
    if (tableMayHoldRows()) readMany(keys, missing, 0, missing.size(), found);
    for (const auto i : missing) {
      auto hit = found.find(keys[i]);
      cache(keys[i], hit == found.end() ? std::nullopt : hit->second);
    }
  }

  // In the table's order, then in the order keys were added.
  tandrel::async::Future<std::vector<std::string>> getAllKeys() {
    if (readsPastTransaction() && co_await awaitCommittedTable()) {
      std::vector<std::string> keys;
      if (!tableKnownEmpty()) {
        select(*selectKeysSql_, {}, [&](const SqlRow& row) { keys.push_back(keyOf(row, 0)); });
      }
      co_return keys;
    }
    if (!keyCache_) {
      KeyCache keys;
      if (clearedInBatch()) {
        for (const auto& [key, value] : pending_) {
          if (isPresent(value)) keys.insert(key);
        }
      } else {
        select(*selectKeysSql_, {}, [&](const SqlRow& row) { keys.insert(keyOf(row, 0)); });
      }
      keyCache_ = std::move(keys);
    }
    co_return keyCache_->keys();
  }

  // Every row in the table's order, straight from the table; the caches are
  // neither read nor filled. A row without a value is left out.
  tandrel::async::Future<std::vector<std::pair<std::string, V>>> getAllValues() {
    if (readsPastTransaction()) co_await awaitCommittedTable();
    std::vector<std::pair<std::string, V>> values;
    select(*selectAllSql_, {}, [&](const SqlRow& row) {
      if (auto value = decodeRow(row, 1)) values.emplace_back(keyOf(row, 0), std::move(*value));
    });
    co_return values;
  }

  // The rows whose keys lie in [from, to), in key order: `limit` of them at
  // most, from the `offset`th on, as the running transaction sees them. The
  // table does the counting while the transaction has written none of them.
  // The caches are neither read nor filled for keys it has not written.
  tandrel::async::Future<std::vector<std::pair<std::string, V>>> getRange(
      std::string from, std::string to, std::size_t offset = 0,
      std::optional<std::size_t> limit = std::nullopt) {
    if (readsPastTransaction() && co_await awaitCommittedTable()) {
      co_return selectRange(from, to, offset, limit);
    }
    co_return getRangeNow(from, to, offset, limit);
  }

  // The same rows as getAllValues, handed over one at a time as they are
  // read, each decoded afresh into a value the callback may take apart: a
  // reader that turns rows into records holds no second copy of the table.
  // Outside a running transaction, only once mustWaitForCommit() is false.
  void forEachJson(const std::function<void(std::string_view key, nlohmann::json value)>& each)
    requires(std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>)
  {
    if (mustWaitForCommit()) {
      throw std::logic_error("The table holds rows the running transaction has not committed");
    }
    select(*selectAllSql_, {}, [&](const SqlRow& row) {
      const auto text = textOf(row, 1);
      if (text) each(row.text(0), detail::decodeJson(*text));
    });
  }

  // Outside a running transaction, a write waits for it and is then a short
  // transaction of its own.
  tandrel::async::Future<void> put(std::string key, V value) {
    if (outsideRunningTransaction()) {
      auto done = writeInTurn([&] { return put(std::move(key), std::move(value)); });
      co_await done;
      co_return;
    }
    if constexpr (std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>) {
      if (encodeWhenPut_) {
        putEncoded(std::move(key), exactSharedText(value->dump()),
                   [&](const std::string&) { return std::move(value); });
        co_return;
      }
      putValue(std::move(key), std::move(value));
    } else {
      auto rowArguments = arguments(key, detail::encodeBoxValue(value));
      putRow(std::move(key), std::move(rowArguments), nullptr, std::optional<V>(std::move(value)));
    }
    co_return;
  }

  // A value given as the text its dump() gives: a box that encodes when it
  // puts then writes a row without its tree ever being built.
  tandrel::async::Future<void> putText(std::string key, std::string text)
    requires(std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>)
  {
    co_await putText(std::move(key), exactSharedText(std::move(text)));
  }
  // The same with a text that other rows may share.
  tandrel::async::Future<void> putText(std::string key, SharedText text)
    requires(std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>)
  {
    if (!encodeWhenPut_) {
      co_await put(std::move(key), V(detail::decodeJson(*text)));
      co_return;
    }
    if (outsideRunningTransaction()) {
      auto done = writeInTurn([&] { return putText(std::move(key), std::move(text)); });
      co_await done;
      co_return;
    }
    putEncoded(std::move(key), std::move(text),
               [](const std::string& encoded) { return V(detail::decodeJson(encoded)); });
  }

  // A put whose text depends on the value it replaces: `replace` gets the
  // key's value (nullopt when there is none) and gives the text to put, or
  // nullptr to leave the key as it is. It must not use the box, and it is
  // refused (std::logic_error) outside a running transaction. A box that
  // encodes when it puts looks the key up once among the running
  // transaction's writes, where a get and a put would look it up twice.
  template <class Replace>
  void replaceText(const std::string& key, Replace replace)
    requires(std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>)
  {
    if (!encodeWhenPut_) {
      const auto current = getNow(key);
      if (SharedText text = replace(current)) {
        putValue(key, V(detail::decodeJson(*text)));
      }
      return;
    }
    const auto [slot, added] = pending_.try_emplace(key);
    SharedText text;
    try {
      const auto current = added ? getPastPending(key) : valueOf(slot->second);
      text = replace(current);
    } catch (...) {
      if (added) pending_.erase(slot);
      throw;
    }
    if (!text) {
      if (added) pending_.erase(slot);
      return;
    }
    auto rowArguments = arguments(key, text);
    putRowAt(slot, added, key, std::move(rowArguments), nullptr, text,
             [&] { return Written(std::optional<V>(V(detail::decodeJson(*text)))); });
  }

  tandrel::async::Future<void> deleteKey(std::string key) {
    if (outsideRunningTransaction()) {
      auto done = writeInTurn([&] { return deleteKey(std::move(key)); });
      co_await done;
      co_return;
    }
    // No row to delete: a sync deletes the local echo of each of the user's
    // own events, which a new store never had.
    if (knownAbsent(key)) co_return;
    const bool batched = write({deleteSql_, arguments(key)}, &key);
    if (keyCache_) keyCache_->erase(key);
    remember(std::move(key), std::optional<V>(), batched);
    co_return;
  }

  // Rows whose reads the caller answers itself while the running
  // transaction lasts, from what it keeps of them: written as put and
  // deleteKey write them, but the box holds nothing of them, so each costs
  // no entry among the tens of thousands a large answer writes. Inside the
  // transaction the box's own reads of such a key do not see the write; once
  // it ends they read the table. A put needs that the transaction leaves no
  // row of the key (it never wrote the key, or deleted it since).
  void putUnheld(const std::string& key, V value)
    requires(!std::is_same_v<V, JsonMap> && !std::is_same_v<V, JsonArray>)
  {
    // Outside the transaction the table may hold rows its writer has
    // written already.
    const bool insert = inZoneTransaction() && !tableMayHoldRows();
    std::string text;
    if constexpr (std::is_same_v<V, std::string>) {
      text = std::move(value);
    } else {
      text = detail::encodeBoxValue(value);
    }
    write({insert ? insertSql_ : putSql_, arguments(key, std::move(text))}, &key);
    forgetHeld(key);
    if (keyCache_) keyCache_->insert(key);
  }
  void deleteUnheld(const std::string& key) {
    write({deleteSql_, arguments(key)}, &key);
    forgetHeld(key);
    if (keyCache_) keyCache_->erase(key);
  }

  tandrel::async::Future<void> clear() {
    if (outsideRunningTransaction()) {
      auto done = writeInTurn([this] { return clear(); });
      co_await done;
      co_return;
    }
    const bool batched = write({clearSql_, {}}, nullptr);
    clearQuickAccessCache();
    // The table is empty as far as this transaction can tell.
    if (batched) keyCache_.emplace();
    co_return;
  }

  void clearQuickAccessCache() override {
    forgetTableEmpty();
    index_.clear();
    order_.clear();
    pending_.clear();
    pendingOrder_.reset();
    keyCache_.reset();
  }

  void forgetKey(const std::string& key) override {
    dropCached(key);
    if (pendingOrder_) pendingOrder_->erase(key);
    pending_.erase(key);
    keyCache_.reset();
  }

  void batchEnded(bool committed) override {
    writtenInBatch_ = false;
    forgetTableEmpty();
    if (!committed) {
      clearQuickAccessCache();
      return;
    }
    pendingOrder_.reset();
    auto written = std::move(pending_);
    pending_.clear();
    // A batch larger than the bound would push out everything read before,
    // and most of what it keeps would be dropped again at once; its values
    // are read back from the table when asked for. Nothing is decoded then,
    // and a large one's entries are freed away from the loop.
    if (limit_ != 0 && written.size() > limit_) {
      if (written.size() >= kFreeAwayFromLoop) {
        tandrel::async::spawn(tandrel::async::runInBackground(
            [written = std::move(written)]() mutable { written.clear(); }));
      }
      return;
    }
    // A text stays a text until it is read: smaller than its tree, and a
    // large commit decodes nothing it wrote. Each key moves over with its
    // value rather than being copied, and for a large batch the index grows
    // once.
    if (written.size() >= kFreeAwayFromLoop) index_.reserve(index_.size() + written.size());
    while (!written.empty()) {
      auto entry = written.extract(written.begin());
      place(std::move(entry.key()), std::move(entry.mapped()));
    }
    // Within the bound, the batch's values are the most recent: only older
    // entries go.
    trim();
  }

 private:
  // A value the running transaction wrote, or the text the table gets for
  // it when the box encodes when it puts.
  using Written = std::variant<std::optional<V>, SharedText>;
  // A cached value; a committed text is decoded when it is first read.
  using Entry = std::pair<std::string, Written>;

  // Written entries from this many on are freed on a worker.
  static constexpr std::size_t kFreeAwayFromLoop = 1000;

  // A put of a map or list box that does not encode when it puts: written as
  // text at the commit, and only the key's last value, so a list that grows
  // with every event of an answer is encoded once.
  void putValue(std::string key, V value)
    requires(std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>)
  {
    auto json = value.shared();
    auto rowArguments = arguments(key);
    putRow(std::move(key), std::move(rowArguments), std::move(json),
           std::optional<V>(std::move(value)));
  }

  // A put of a box that encodes when it puts. Outside a transaction the
  // value is cached as a tree; inside, only its text is kept.
  template <class MakeValue>
  void putEncoded(std::string key, SharedText text, MakeValue makeValue) {
    auto rowArguments = arguments(key, text);
    putRow(std::move(key), std::move(rowArguments), nullptr, text,
           [&] { return Written(std::optional<V>(makeValue(*text))); });
  }

  // Writes the row of a put and holds its value: `value` while a
  // transaction runs, else the one `outside` makes (or `value`). The key is
  // looked up once among the transaction's writes, which on a large answer
  // is what a put costs most. A table known to be empty (a new store's, or
  // one this transaction emptied) holds no row for a key the transaction has
  // not written: its put is an insert alone, half the writes of a first
  // answer.
  void putRow(std::string key, std::vector<SqlValue> rowArguments,
              std::shared_ptr<const nlohmann::json> json, Written value,
              const std::function<Written()>& outside = {}) {
    const auto [slot, added] = pending_.try_emplace(key);
    putRowAt(slot, added, key, std::move(rowArguments), std::move(json), std::move(value), outside);
  }
  // The same once the key's entry among the transaction's writes is found,
  // or `added` for the put.
  void putRowAt(typename std::unordered_map<std::string, Written>::iterator slot, bool added,
                const std::string& key, std::vector<SqlValue> rowArguments,
                std::shared_ptr<const nlohmann::json> json, Written value,
                const std::function<Written()>& outside) {
    bool batched = false;
    try {
      const bool fresh = added && !tableMayHoldRows();
      batched = write({fresh ? insertSql_ : putSql_, std::move(rowArguments)}, &key,
                      std::move(json));
    } catch (...) {
      if (added) pending_.erase(slot);
      throw;
    }
    if (keyCache_) keyCache_->insert(key);
    if (!batched && added) {
      // No transaction runs and none wrote the key: an ordinary cache entry.
      pending_.erase(slot);
      cache(key, valueOf(outside ? outside() : std::move(value)));
      return;
    }
    // One the running transaction wrote is held apart until it ends; so is
    // a later write from outside to the same key, which the commit settles.
    dropCached(key);
    slot->second = batched || !outside ? std::move(value) : outside();
    if (added && pendingOrder_) pendingOrder_->insert(slot->first);
  }

  static bool isPresent(const Written& written) {
    const auto* value = std::get_if<std::optional<V>>(&written);
    return !value || value->has_value();
  }

  static std::optional<V> valueOf(Written written) {
    if (auto* value = std::get_if<std::optional<V>>(&written)) return std::move(*value);
    return detail::decodeBoxValue<V>(*std::get<SharedText>(written));
  }

  std::optional<V> decodeRow(const SqlRow& row, int column) {
    const auto text = textOf(row, column);
    if (!text) return std::nullopt;
    return detail::decodeBoxValue<V>(*text);
  }

  // Forgets what the caches hold of a key: the table has its row, or the
  // running transaction's batch will.
  void forgetHeld(const std::string& key) {
    if (!index_.empty()) dropCached(key);
    if (!pending_.empty()) {
      if (auto found = pending_.find(key); found != pending_.end()) {
        if (pendingOrder_) pendingOrder_->erase(key);
        pending_.erase(found);
      }
    }
  }

  // Whether the cache knows a key; a read value becomes the most recent.
  bool knows(const std::string& key) { return pending_.contains(key) || cachedPastPending(key); }
  // The same for the values read or committed: then the value is first.
  bool cachedPastPending(const std::string& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    order_.splice(order_.begin(), order_, found->second);
    return true;
  }

  // Whether the table cannot hold the key, as far as this transaction sees.
  bool knownAbsent(const std::string& key) {
    if (const auto found = pending_.find(key); found != pending_.end()) {
      return !isPresent(found->second);
    }
    if (const auto found = index_.find(key); found != index_.end()) {
      return !isPresent(found->second->second);
    }
    return !tableMayHoldRows();
  }

  // The cached value of a key, or nullopt when the cache does not know it.
  std::optional<std::optional<V>> lookup(const std::string& key) {
    if (auto found = pending_.find(key); found != pending_.end()) return valueOf(found->second);
    return lookupPastPending(key);
  }
  std::optional<std::optional<V>> lookupPastPending(const std::string& key) {
    if (!cachedPastPending(key)) return std::nullopt;
    auto& held = order_.front().second;
    if (std::holds_alternative<SharedText>(held)) held = valueOf(std::move(held));
    return std::get<std::optional<V>>(held);
  }

  // A value read from the table or committed.
  void cache(const std::string& key, Written value) {
    place(key, std::move(value));
    trim();
  }
  // The same without the bound, which the caller keeps.
  template <class Key>
  void place(Key&& key, Written value) {
    if (auto found = index_.find(key); found != index_.end()) {
      found->second->second = std::move(value);
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    order_.emplace_front(std::forward<Key>(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
  }
  // Forgets a read or committed value of a key.
  void dropCached(const std::string& key) {
    if (auto found = index_.find(key); found != index_.end()) {
      auto position = found->second;
      index_.erase(found);
      order_.erase(position);
    }
  }

  // A value written. One the running transaction wrote is held apart until
  // it ends; so is a later write from outside to the same key, which the
  // commit settles.
  void remember(std::string key, Written value, bool batched) {
    if (batched || pending_.contains(key)) {
      dropCached(key);
      const auto [written, added] = pending_.insert_or_assign(std::move(key), std::move(value));
      if (added && pendingOrder_) pendingOrder_->insert(written->first);
      return;
    }
    cache(key, valueOf(std::move(value)));
  }

  void trim() {
    if (limit_ == 0) return;
    while (order_.size() > limit_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  std::optional<V> getNow(const std::string& key) {
    if (auto found = pending_.find(key); found != pending_.end()) return valueOf(found->second);
    return getPastPending(key);
  }
  // A get of a key the running transaction has not written, or one made
  // past it (see readsPastTransaction).
  std::optional<V> getPastPending(const std::string& key, bool pastTransaction = false) {
    if (auto cached = lookupPastPending(key)) return std::move(*cached);
    std::optional<V> value;
    // A table known to be empty answers without a statement; noting its
    // absent keys would only churn the cache while a new store takes its
    // first answer.
    if (pastTransaction ? tableKnownEmpty() : !tableMayHoldRows()) return value;
    select(*selectValueSql_, arguments(key),
           [&](const SqlRow& row) { value = decodeRow(row, 0); });
    if (!pastTransaction) cache(key, value);
    return value;
  }

  // The table's rows in [from, to) alone, counted by the table.
  std::vector<std::pair<std::string, V>> selectRange(const std::string& from,
                                                     const std::string& to, std::size_t offset,
                                                     std::optional<std::size_t> limit) {
    std::vector<std::pair<std::string, V>> rows;
    if (tableKnownEmpty()) return rows;
    std::vector<SqlValue> values;
    values.reserve(4);
    values.emplace_back(std::in_place_type<std::string>, from);
    values.emplace_back(std::in_place_type<std::string>, to);
    values.emplace_back(limit ? static_cast<std::int64_t>(*limit) : std::int64_t{-1});
    values.emplace_back(static_cast<std::int64_t>(offset));
    select(*selectRangeSql_, values, [&](const SqlRow& row) {
      if (auto value = decodeRow(row, 1)) rows.emplace_back(keyOf(row, 0), std::move(*value));
    });
    return rows;
  }

  std::vector<std::pair<std::string, V>> getRangeNow(const std::string& from,
                                                     const std::string& to, std::size_t offset,
                                                     std::optional<std::size_t> limit) {
    std::vector<std::pair<std::string, V>> rows;
    std::map<std::string, const Written*> written;
    if (!pendingOrder_) {
      pendingOrder_.emplace();
      for (const auto& [key, value] : pending_) pendingOrder_->insert(key);
    }
    for (auto key = pendingOrder_->lower_bound(from); key != pendingOrder_->end() && *key < to;
         ++key) {
      written.emplace(std::string(*key), &pending_.find(std::string(*key))->second);
    }
    const bool tableCounts = !clearedInBatch();
    if (written.empty()) return tableCounts ? selectRange(from, to, offset, limit) : rows;
    std::map<std::string, std::optional<V>> merged;
    if (tableCounts) {
      for (auto& [key, value] : selectRange(from, to, 0, std::nullopt)) {
        merged.insert_or_assign(std::move(key), std::move(value));
      }
    }
    for (const auto& [key, value] : written) merged.insert_or_assign(key, valueOf(*value));
    std::size_t skipped = 0;
    for (auto& [key, value] : merged) {
      if (!value) continue;
      if (skipped++ < offset) continue;
      if (limit && rows.size() >= *limit) break;
      rows.emplace_back(key, std::move(*value));
    }
    return rows;
  }

  std::vector<std::optional<V>> getAllNow(const std::vector<std::string>& keys,
                                          bool pastTransaction = false) {
    std::vector<std::optional<V>> values(keys.size());
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (auto cached = pastTransaction ? lookupPastPending(keys[i]) : lookup(keys[i])) {
        values[i] = std::move(*cached);
      } else {
        missing.push_back(i);
      }
    }
    if (missing.empty()) return values;

    std::unordered_map<std::string_view, std::optional<V>> found;
    if (pastTransaction ? !tableKnownEmpty() : tableMayHoldRows()) {
      readMany(keys, missing, 0, missing.size(), found);
    }
    for (const auto i : missing) {
      auto hit = found.find(keys[i]);
      if (hit != found.end()) values[i] = hit->second;
    }
    if (pastTransaction) return values;
    // Only rows found are cached: a key asked for but absent stays unknown.
    for (auto& [key, value] : found) cache(std::string(key), std::move(value));
    return values;
  }

  // Reads keys[missing[begin..end)], halving the range until it fits one
  // statement.
  void readMany(const std::vector<std::string>& keys, const std::vector<std::size_t>& missing,
                std::size_t begin, std::size_t end,
                std::unordered_map<std::string_view, std::optional<V>>& found) {
    const auto count = end - begin;
    if (count > kMaxKeysPerQuery) {
      const auto half = begin + count / 2;
      readMany(keys, missing, begin, half, found);
      readMany(keys, missing, half, end, found);
      return;
    }
    std::size_t padded = 0;
    const auto& sql = selectManySql(count, padded);
    std::vector<SqlValue> arguments;
    arguments.reserve(padded);
    for (auto i = begin; i < end; ++i) arguments.emplace_back(keys[missing[i]]);
    arguments.resize(padded, nullptr);
    // Rows are matched by the caller's text: the row's own dies with the row.
    std::unordered_map<std::string_view, std::size_t> asked;
    for (auto i = begin; i < end; ++i) asked.emplace(keys[missing[i]], missing[i]);
    select(sql, arguments, [&](const SqlRow& row) {
      const auto hit = asked.find(row.text(0));
      if (hit != asked.end()) found.insert_or_assign(hit->first, decodeRow(row, 1));
    });
  }

  std::size_t limit_ = 0;
  // Read and committed values, most recently used first; a key mapped to
  // nullopt is known absent.
  std::list<Entry> order_;
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
  // Values written by the running transaction (or written from outside
  // over them): kept whatever the bound until the transaction ends.
  std::unordered_map<std::string, Written> pending_;
  // The keys of pending_ in order, made by the first range read of a
  // transaction: a transaction that writes many rows and reads a few ranges
  // must not walk all it wrote for each.
  std::optional<std::set<std::string_view, std::less<>>> pendingOrder_;
  std::optional<KeyCache> keyCache_;
  bool encodeWhenPut_ = false;
};

}  // namespace matrix
