/*
 * Keeps the encryption state in the boxes of one database: group and Olm sessions, cached secrets,
 * device keys and queued to-device messages. Plain reads and writes go straight to a box, while
 * changes that read first or touch two boxes run in a transaction. A stored inbound session also
 * enters the upload queue, which is handed out in batches until the session is marked as uploaded.
 * With a secure storage, a secret's row keeps the key id and ciphertext but not the content, which
 * goes to the keyring; pendingSecrets_ bridges the time between commit and keyring write.
 */
#include "matrix/src/database/encryption_storage.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/database/tuple_key.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/run_in_root.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// The whole key must be a number that fits: "12" gives 12, while "", "12a" and
// "9223372036854775808" (one above the largest value) give nullopt.
std::optional<std::int64_t> parseId(const std::string& key) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (error != std::errc() || end != key.data() + key.size() || key.empty()) return std::nullopt;
  return id;
}

std::int64_t nowMilliseconds() {
  return tandrel::async::Clock::current()->now().time_since_epoch().count();
}

// Tells whether a database row and a keyring entry belong together. The content is left out
// because the row's copy is blank when a keyring is used, and the type because it is already part
// of the entry name.
bool sameSecret(const SSSSCache& a, const SSSSCache& b) {
  return a.keyId == b.keyId && a.ciphertext == b.ciphertext;
}

}  // namespace

// The collection is dereferenced at once, so it must exist before this is constructed. The choice
// between map and text fixes how a box's values are read, and must match what was written to it.
EncryptionStorage::EncryptionStorage(std::shared_ptr<MatrixSdkDatabase> database)
    : database_(std::move(database)) {
  auto& c = *database_->collection();
  const auto map = [&](std::string_view name) { return c.openBox<JsonMap>(std::string(name)); };
  const auto text = [&](std::string_view name) { return c.openBox<std::string>(std::string(name)); };
  inboundGroupSessionsBox_ = map(MatrixSdkDatabase::kInboundGroupSessionsBox);
  uploadQueueBox_ = text(MatrixSdkDatabase::kInboundGroupSessionsUploadQueueBox);
  outboundGroupSessionsBox_ = map(MatrixSdkDatabase::kOutboundGroupSessionsBox);
  olmSessionsBox_ = map(MatrixSdkDatabase::kOlmSessionsBox);
  ssssCacheBox_ = map(MatrixSdkDatabase::kSsssCacheBox);
  deviceKeysListBox_ = map(MatrixSdkDatabase::kDeviceKeysListBox);
  seenDeviceIdsBox_ = text(MatrixSdkDatabase::kSeenDeviceIdsBox);
  seenDeviceKeysBox_ = text(MatrixSdkDatabase::kSeenDeviceKeysBox);
  lastSentOlmMessagesBox_ = text(MatrixSdkDatabase::kLastSentOlmMessagesBox);
  toDeviceQueueBox_ = map(MatrixSdkDatabase::kToDeviceQueueBox);
}

// The database name keeps the secrets of two databases apart in one keyring: name "a" and type "b"
// give "ssss_cache_a_b". Changing the format would leave existing entries unfound.
std::string EncryptionStorage::secretEntryName(const std::string& type) const {
  return "ssss_cache_" + database_->name() + "_" + type;
}

// Megolm sessions

Future<void> EncryptionStorage::storeInboundGroupSession(std::string roomId, std::string sessionId,
                                                         std::string pickle, std::string content,
                                                         std::string indexes, std::string allowedAtIndex,
                                                         std::string senderKey, std::string senderClaimedKeys) {
  // roomId and sessionId are copied and the larger texts moved. `uploaded` stays unset, as the
  // queue entry below carries that state.
  const StoredInboundGroupSession row{roomId,         sessionId,    std::move(pickle),
                                      std::move(content), std::move(indexes), std::move(allowedAtIndex),
                                      std::nullopt,   std::move(senderKey), std::move(senderClaimedKeys)};
  // One transaction for both boxes, so a session is not stored without being queued for upload.
  // Storing the same session id again replaces the row and queues it again.
  auto written = database_->transaction([this, row]() -> Future<void> {
    co_await inboundGroupSessionsBox_->put(row.sessionId, row.toJson());
    co_await uploadQueueBox_->put(row.sessionId, row.roomId);
  });
  co_await written;
}

// A malformed row throws here, unlike in getAllInboundGroupSessions, where one bad row must not
// hide the others.
Future<std::optional<StoredInboundGroupSession>> EncryptionStorage::getInboundGroupSession(std::string sessionId) {
  const auto row = co_await inboundGroupSessionsBox_->get(sessionId);
  if (!row) co_return std::nullopt;
  co_return StoredInboundGroupSession::fromJson(row->json());
}

Future<std::vector<StoredInboundGroupSession>> EncryptionStorage::getAllInboundGroupSessions() {
  std::vector<StoredInboundGroupSession> sessions;
  for (const auto& [sessionId, row] : co_await inboundGroupSessionsBox_->getAllValues()) {
    try {
      sessions.push_back(StoredInboundGroupSession::fromJson(row.json()));
    } catch (const std::invalid_argument& e) {
      Logs::instance().w("Skipping unreadable inbound group session " + sessionId, e.what());
    }
  }
  co_return sessions;
}

// Hands on the future of the shared helper without being a coroutine itself, so the texts are
// moved into the helper's own parameters, which live as long as its work.
Future<void> EncryptionStorage::updateInboundGroupSessionIndexes(std::string indexes, std::string sessionId) {
  return updateInboundGroupSessionField(
      "indexes", std::move(indexes), std::move(sessionId),
      "Tried to update inbound group session indexes of a session which was not found in the database!");
}

Future<void> EncryptionStorage::updateInboundGroupSessionAllowedAtIndex(std::string allowedAtIndex,
                                                                        std::string sessionId) {
  return updateInboundGroupSessionField(
      "allowed_at_index", std::move(allowedAtIndex), std::move(sessionId),
      "Tried to update inbound group session as uploaded which wasnt found in the database!");
}

Future<void> EncryptionStorage::updateInboundGroupSessionField(std::string field, std::string value,
                                                               std::string sessionId, std::string missing) {
  // Read and write share a transaction, so a change made to the same row in between is not
  // overwritten with old data.
  auto updated = database_->transaction([this, field, value, sessionId, missing]() -> Future<void> {
    const auto row = co_await inboundGroupSessionsBox_->get(sessionId);
    // An unknown session is logged and no row is created, since a row with a single field could
    // not be read back.
    if (!row) {
      Logs::instance().w(missing);
      co_return;
    }
    // Edits the raw JSON instead of going through StoredInboundGroupSession, so the other fields
    // stay as they were, even in a row that fromJson would refuse. The upload queue is not
    // touched.
    auto changed = row->json();
    changed[field] = value;
    co_await inboundGroupSessionsBox_->put(sessionId, std::move(changed));
  });
  co_await updated;
}

// Returns at most kUploadBatch sessions and leaves their queue entries in place, so a failed
// upload is offered again. A short or even empty result does not mean an empty queue: if 3 keys of
// a full batch have no readable session, the result is 3 short while later keys still wait.
Future<std::vector<StoredInboundGroupSession>> EncryptionStorage::getInboundGroupSessionsToUpload() {
  std::vector<StoredInboundGroupSession> sessions;
  // Capturing `sessions` by reference works because this coroutine waits for the transaction
  // before it returns them.
  auto read = database_->transaction([this, &sessions]() -> Future<void> {
    auto keys = co_await uploadQueueBox_->getAllKeys();
    if (keys.size() > kUploadBatch) keys.resize(kUploadBatch);
    // Slot i belongs to keys[i], and is empty when the session has no row.
    const auto rows = co_await inboundGroupSessionsBox_->getAll(keys);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::optional<StoredInboundGroupSession> session;
      if (rows[i]) {
        try {
          session = StoredInboundGroupSession::fromJson(rows[i]->json());
        } catch (const std::invalid_argument& e) {
          Logs::instance().w("Skipping unreadable inbound group session " + keys[i], e.what());
        }
      }
      if (session) {
        sessions.push_back(std::move(*session));
      } else {
        // Nothing can ever upload it, and it would take a place of the batch for good.
        co_await uploadQueueBox_->deleteKey(keys[i]);
      }
    }
  });
  co_await read;
  co_return sessions;
}

// Takes the session off the queue only; its row stays as it is, including a stored "uploaded"
// value.
Future<void> EncryptionStorage::markInboundGroupSessionAsUploaded(std::string sessionId) {
  co_await uploadQueueBox_->deleteKey(std::move(sessionId));
}

// Queues every stored session that has a room id, whether or not it was uploaded before. The
// session id is the key of the queue, so one that is already waiting is not queued twice.
Future<void> EncryptionStorage::markInboundGroupSessionsAsNeedingUpload() {
  auto queued = database_->transaction([this]() -> Future<void> {
    for (const auto& sessionId : co_await inboundGroupSessionsBox_->getAllKeys()) {
      const auto row = co_await inboundGroupSessionsBox_->get(sessionId);
      if (!row || row->json().empty()) continue;
      const auto roomId = tryGet<std::string>(row->json(), "room_id");
      if (!roomId) continue;
      co_await uploadQueueBox_->put(sessionId, *roomId);
    }
  });
  co_await queued;
}

Future<void> EncryptionStorage::storeOutboundGroupSession(std::string roomId, std::string pickle,
                                                          std::string deviceIds, std::int64_t creationTime) {
  // roomId is copied here because the next line moves it into the key. There is one row per room,
  // so a new session replaces the previous one.
  const OutboundGroupSessionRow row{roomId, std::move(pickle), std::move(deviceIds), creationTime};
  co_await outboundGroupSessionsBox_->put(std::move(roomId), row.toJson());
}

Future<std::optional<OutboundGroupSessionRow>> EncryptionStorage::getOutboundGroupSession(std::string roomId) {
  const auto row = co_await outboundGroupSessionsBox_->get(std::move(roomId));
  if (!row) co_return std::nullopt;
  co_return OutboundGroupSessionRow::fromJson(row->json());
}

Future<void> EncryptionStorage::removeOutboundGroupSession(std::string roomId) {
  co_await outboundGroupSessionsBox_->deleteKey(std::move(roomId));
}

// Olm sessions

Future<void> EncryptionStorage::storeOlmSession(std::string identityKey, std::string sessionId, std::string pickle,
                                                std::int64_t lastReceived) {
  const OlmSessionRow row{identityKey, std::move(pickle), sessionId, lastReceived};
  // All sessions of a peer share one row, an object from session id to session. Adding one means
  // rewriting the whole object, and without the transaction two stores for the same identity key
  // could each start from the old object and lose the other's session.
  auto stored = database_->transaction([this, row]() -> Future<void> {
    const auto sessions = co_await olmSessionsBox_->get(row.identityKey);
    auto changed = sessions ? sessions->json() : nlohmann::json::object();
    changed[row.sessionId] = row.toJson();
    co_await olmSessionsBox_->put(row.identityKey, std::move(changed));
  });
  co_await stored;
}

// The order is that of the JSON object's keys, not of lastReceived, so a caller that wants the
// latest session has to compare the times.
Future<std::vector<OlmSessionRow>> EncryptionStorage::getOlmSessions(std::string identityKey) {
  std::vector<OlmSessionRow> rows;
  const auto sessions = co_await olmSessionsBox_->get(std::move(identityKey));
  if (!sessions) co_return rows;
  for (const auto& [sessionId, row] : sessions->json().items()) rows.push_back(OlmSessionRow::fromJson(row));
  co_return rows;
}

// Reads all devices in one call and flattens the result. Devices without sessions leave no trace
// in it, so the rows are told apart by their identityKey, not by position.
Future<std::vector<OlmSessionRow>> EncryptionStorage::getOlmSessionsForDevices(
    std::vector<std::string> identityKeys) {
  std::vector<OlmSessionRow> rows;
  for (const auto& sessions : co_await olmSessionsBox_->getAll(identityKeys)) {
    if (!sessions) continue;
    for (const auto& [sessionId, row] : sessions->json().items()) rows.push_back(OlmSessionRow::fromJson(row));
  }
  co_return rows;
}

// Secrets

Future<void> EncryptionStorage::storeSSSSCache(std::string type, std::string keyId, std::string ciphertext,
                                               std::string content) {
  const SSSSCache secret{type, std::move(keyId), std::move(ciphertext), std::move(content)};
  // Without a keyring the row is the sole copy and holds the content too.
  if (!database_->secureStorage()) {
    co_await ssssCacheBox_->put(std::move(type), secret.toJson());
    co_return;
  }
  auto row = secret;
  // Blank rather than absent: getSSSSCache takes a non-empty content as a secret kept in the row
  // itself.
  row.content = "";
  // Asked before the transaction below starts, so it tells whether the caller was already inside
  // one.
  const bool joined = database_->isInTransaction();
  auto keyring = database_->secureStorage();
  const auto entry = secretEntryName(type);
  auto written = database_->transaction([this, row, secret, joined, keyring, entry]() -> Future<void> {
    co_await ssssCacheBox_->put(*row.type, row.toJson());
    // The secret becomes pending after the commit, so a rollback leaves reads unchanged. The
    // shared pointers are captured by copy and `this` is not, because the keyring write may
    // outlast this object.
    database_->afterCommit([secret, joined, keyring, entry, pending = pendingSecrets_] {
      (*pending)[*secret.type] = secret;
      // Work of a running transaction does not wait for the keyring.
      if (joined) {
        runInRoot([=] { return writeSecretEntry(pending, keyring, entry, secret); });
      }
    });
  });
  co_await written;
  // Outside a caller's transaction the write is awaited here, so a keyring failure reaches the
  // caller although the row is already committed.
  if (!joined) co_await writeSecretEntry(pendingSecrets_, keyring, entry, secret);
}

Future<void> EncryptionStorage::writeSecretEntry(std::shared_ptr<PendingSecrets> pending,
                                                 std::shared_ptr<SecureStorage> keyring, std::string entry,
                                                 SSSSCache secret) {
  // Until then reads take the pending secret; afterwards the keyring's.
  const auto settle = [&] {
    // Removes the entry only if it is still this secret. If A and then B are stored for one type,
    // the end of A's write finds B and leaves it for B's own write to remove.
    const auto found = pending->find(*secret.type);
    if (found != pending->end() && found->second == secret) pending->erase(found);
  };
  try {
    co_await keyring->write(entry, secret.toJson().dump());
  } catch (...) {
    // A failed write is settled too. Reads then go back to the keyring, where an older entry with
    // another key id or ciphertext does not match the new row and gives nullopt.
    settle();
    Logs::instance().w("Unable to keep the cached secret " + *secret.type + " in the keyring",
                       describeException(std::current_exception()));
    throw;
  }
  settle();
}

Future<std::optional<SSSSCache>> EncryptionStorage::getSSSSCache(std::string type) {
  // Comes first because the row is already new while the keyring may still hold the previous
  // secret.
  if (const auto pending = pendingSecrets_->find(type); pending != pendingSecrets_->end()) {
    co_return pending->second;
  }
  const auto stored = co_await ssssCacheBox_->get(type);
  std::optional<SSSSCache> row;
  if (stored) row = SSSSCache::fromJson(stored->json());
  const auto& keyring = database_->secureStorage();
  if (!keyring) co_return row;
  if (const auto text = co_await keyring->read(secretEntryName(type))) {
    try {
      auto entry = SSSSCache::fromJson(parseJson(*text));
      // With a row present, an entry for another key id or ciphertext is stale and passed over;
      // without a row the entry counts on its own.
      if (!row || sameSecret(*row, entry)) co_return entry;
    } catch (const std::exception& e) {
      Logs::instance().w("Unreadable keyring entry of the cached secret " + type, e.what());
    }
  }
  // A row that still holds its secret was written before the keyring was used.
  if (row && row->content && !row->content->empty()) co_return row;
  co_return std::nullopt;
}

// Device keys

Future<void> EncryptionStorage::storeDeviceKeysList(std::string userId, nlohmann::json list) {
  co_await deviceKeysListBox_->put(std::move(userId), std::move(list));
}

// Keys and rows are matched by index. They come from two separate reads, so a row may be gone by
// the second one and its slot is skipped.
Future<std::vector<std::pair<std::string, nlohmann::json>>> EncryptionStorage::getDeviceKeysLists() {
  std::vector<std::pair<std::string, nlohmann::json>> lists;
  const auto keys = co_await deviceKeysListBox_->getAllKeys();
  const auto rows = co_await deviceKeysListBox_->getAll(keys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (rows[i]) lists.emplace_back(keys[i], rows[i]->json());
  }
  co_return lists;
}

// The key is the pair of user and device in this order, and deviceIdSeen must build it the same
// way. Another call for the pair replaces the stored keys.
Future<void> EncryptionStorage::addSeenDeviceId(std::string userId, std::string deviceId, std::string publicKeys) {
  co_await seenDeviceIdsBox_->put(TupleKey(std::move(userId), std::move(deviceId)), std::move(publicKeys));
}

// Gives the stored public keys rather than a yes or no, so the caller can compare them; nullopt
// means the device was not seen.
Future<std::optional<std::string>> EncryptionStorage::deviceIdSeen(std::string userId, std::string deviceId) {
  co_return co_await seenDeviceIdsBox_->get(TupleKey(std::move(userId), std::move(deviceId)));
}

Future<void> EncryptionStorage::addSeenPublicKey(std::string publicKey, std::string deviceId) {
  co_await seenDeviceKeysBox_->put(std::move(publicKey), std::move(deviceId));
}

Future<std::optional<std::string>> EncryptionStorage::publicKeySeen(std::string publicKey) {
  co_return co_await seenDeviceKeysBox_->get(std::move(publicKey));
}

Future<void> EncryptionStorage::setLastSentMessageUserDeviceKey(std::string message, std::string userId,
                                                                std::string deviceId) {
  co_await lastSentOlmMessagesBox_->put(TupleKey(std::move(userId), std::move(deviceId)), std::move(message));
}

// Holds one message or none, since each new message for a device replaces the last.
Future<std::vector<std::string>> EncryptionStorage::getLastSentMessageUserDeviceKey(std::string userId,
                                                                                   std::string deviceId) {
  auto message = co_await lastSentOlmMessagesBox_->get(TupleKey(std::move(userId), std::move(deviceId)));
  if (!message) co_return std::vector<std::string>{};
  co_return std::vector<std::string>{std::move(*message)};
}

Future<void> EncryptionStorage::removeLastSentMessageUserDeviceKey(std::string userId, std::string deviceId) {
  co_await lastSentOlmMessagesBox_->deleteKey(TupleKey(std::move(userId), std::move(deviceId)));
}

// To-device queue

Future<std::int64_t> EncryptionStorage::insertIntoToDeviceQueue(std::string type, std::string txnId,
                                                                std::string content) {
  std::int64_t id = 0;
  auto queued = database_->transaction([this, &id, type, txnId, content]() -> Future<void> {
    // The largest id in the table counts too: this store may have been
    // opened again since that message was queued.
    auto last = lastToDeviceId_;
    for (const auto& key : co_await toDeviceQueueBox_->getAllKeys()) {
      if (const auto stored = parseId(key)) last = std::max(last, *stored);
    }
    // Ids follow the clock but keep rising when it stands still or goes back: at time 1000 with
    // last id 1000 the new id is 1001, and at time 900 after that it is 1002.
    id = std::max(nowMilliseconds(), last + 1);
    co_await toDeviceQueueBox_->put(std::to_string(id),
                                    nlohmann::json{{"type", type}, {"txn_id", txnId}, {"content", content}});
    // Set after the put, so a failed write does not move it. It also remembers ids whose messages
    // were deleted since, which the table no longer shows.
    lastToDeviceId_ = id;
  });
  co_await queued;
  co_return id;
}

// Returns the messages in the order they were queued. Unlike the insert, which ignores a key that
// is no number, this throws, as such a message has no place in the order.
Future<std::vector<QueuedToDeviceEvent>> EncryptionStorage::getToDeviceEventQueue() {
  auto keys = co_await toDeviceQueueBox_->getAllKeys();
  std::vector<std::pair<std::int64_t, std::string>> ids;
  for (auto& key : keys) {
    const auto id = parseId(key);
    if (!id) throw std::runtime_error("Queued to-device message under the key \"" + key + "\", which is no id");
    ids.emplace_back(*id, std::move(key));
  }
  // Sorted as numbers, because as text "10" would come before "9". The keys are then rebuilt from
  // the sorted pairs so that rows[i] belongs to ids[i].
  std::sort(ids.begin(), ids.end());
  keys.clear();
  for (const auto& [id, key] : ids) keys.push_back(key);
  const auto rows = co_await toDeviceQueueBox_->getAll(keys);
  std::vector<QueuedToDeviceEvent> events;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The message may have been deleted between the two reads.
    if (!rows[i]) continue;
    auto row = rows[i]->json();
    // The stored JSON has no id of its own; it exists only as the key and is added for fromJson.
    row["id"] = ids[i].first;
    const auto content = row.find("content");
    if (content == row.end() || !content->is_string()) {
      throw std::runtime_error("Queued to-device message " + ids[i].second + " whose content is no JSON text");
    }
    events.push_back(QueuedToDeviceEvent::fromJson(row));
  }
  co_return events;
}

// Must print the id just as insertIntoToDeviceQueue does, or the key would not be found.
Future<void> EncryptionStorage::deleteFromToDeviceQueue(std::int64_t id) {
  co_await toDeviceQueueBox_->deleteKey(std::to_string(id));
}

}  // namespace matrix
