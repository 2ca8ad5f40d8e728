/*
 * Opens and looks after one store: a set of typed boxes over the tables of an SQLite database,
 * plus an optional keyring and a file store. init() builds the object and runs open(), which opens
 * the boxes, turns old timeline lists into rows and migrates older versions before the caller gets
 * the store. The client record lives in the client table and, with a keyring, also in a JSON entry
 * there that wins on read. Writes to that entry are chained through mirrorWrite_, so that each one
 * edits what the one before it left. Changes that belong together run in one transaction of the
 * collection, and lambdas that outlive a call hold the store through shared_from_this().
 */
#include "matrix/src/database/matrix_sdk_database.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/database/timeline_keys.hpp"
#include "matrix/src/database/tuple_key.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/copy_map.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"
#include "matrix/src/utils/run_in_root.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// Custom objects share the client table with the login fields, the version and the sync filter id.
// The prefix keeps their names apart from those and is how clearCustomCacheObjects() finds them,
// so entries saved under another prefix would no longer be read or cleared.
constexpr std::string_view kCustomCachePrefix = "custom_cache_";

// Secret types whose keyring copies belong to the store.
constexpr std::array<std::string_view, 3> kCachedSecretTypes = {
    "m.cross_signing.self_signing", "m.cross_signing.user_signing", "m.megolm_backup.v1"};

// Gives nullopt for a missing or empty text and for one that is not a whole number to its last
// character, including one too large for 64 bits. "10" and "+10" both give 10, while "10a" gives
// nothing because ptr stops before end. The plus sign is stepped over by hand since
// std::from_chars does not accept it. open() treats nullopt as a store that has no version.
std::optional<std::int64_t> parseVersion(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const char* begin = text->data();
  const char* end = begin + text->size();
  if (*begin == '+') ++begin;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

// The keyring mirror of the client record: a JSON object of strings.
std::map<std::string, std::string> decodeMirror(const std::string& text) {
  const auto json = parseJson(text);
  // Throws instead of returning an empty map: getClient() then fails visibly and does not quietly
  // fall back to the table values, which the mirror is meant to override.
  if (!json.is_object()) throw std::runtime_error("Keyring entry of the session is not an object");
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) {
      throw std::runtime_error("Keyring entry of the session holds a value that is not text");
    }
    values.emplace(key, value.get<std::string>());
  }
  return values;
}

// The user id of a "user|device" key: "@a:x|DEV" gives "@a:x". A key without a bar comes back
// whole, because find() then gives npos and substr() takes everything.
std::string firstKeyPart(const std::string& key) { return key.substr(0, key.find('|')); }

// The two wrapper types carry a JSON tree that is taken as it is. Other box values, such as
// strings, are turned into a JSON value directly.
template <BoxValue V>
nlohmann::json toJson(const V& value) {
  if constexpr (std::is_same_v<V, JsonMap> || std::is_same_v<V, JsonArray>) {
    return value.json();
  } else {
    return nlohmann::json(value);
  }
}

template <BoxValue V>
Future<nlohmann::json> dumpBox(std::shared_ptr<Box<V>> box) {
  auto table = nlohmann::json::object();
  for (const auto& [key, value] : co_await box->getAllValues()) table[key] = toJson(value);
  co_return table;
}

}  // namespace

// Holds every table the collection is opened with, also the three old device-key tables that have
// no member box and are opened only by legacyGetUserDeviceKeys(). The size in the type has to
// follow the list: with fewer names than 28 the rest of the array would be empty names, and with
// more it does not compile.
const std::array<std::string_view, 28>& MatrixSdkDatabase::tableNames() {
  static const std::array<std::string_view, 28> names = {
      kClientBox,
      kAccountDataBox,
      kRoomsBox,
      kToDeviceQueueBox,
      kPreloadRoomStateBox,
      kNonPreloadRoomStateBox,
      kRoomMembersBox,
      kRoomAccountDataBox,
      kInboundGroupSessionsBox,
      kInboundGroupSessionsUploadQueueBox,
      kOutboundGroupSessionsBox,
      kOlmSessionsBox,
      kUserDeviceKeysBox,
      kUserDeviceKeysOutdatedBox,
      kUserCrossSigningKeysBox,
      kSsssCacheBox,
      kPresencesBox,
      kTimelineFragmentsBox,
      kEventsBox,
      kSeenDeviceIdsBox,
      kSeenDeviceKeysBox,
      kUserProfilesBox,
      kReadReceiptsBox,
      kDeviceKeysListBox,
      kLastSentOlmMessagesBox,
      kTimelineEventsBox,
      kTimelinePositionsBox,
      kTimelineEndsBox,
  };
  return names;
}

// An empty converter is replaced by the default one here, so the migration can call
// legacyDeviceKeysConverter_ without a check. The boxes are still null after construction; open()
// has to run before any other method.
MatrixSdkDatabase::MatrixSdkDatabase(std::string name, std::shared_ptr<SqliteDatabase> database,
                                     std::optional<std::filesystem::path> fileStorageLocation,
                                     std::int64_t maxFileSize,
                                     std::shared_ptr<SecureStorage> secureStorage,
                                     LegacyDeviceKeysConverter legacyDeviceKeysConverter)
    : name_(std::move(name)),
      database_(std::move(database)),
      secureStorage_(std::move(secureStorage)),
      legacyDeviceKeysConverter_(legacyDeviceKeysConverter ? std::move(legacyDeviceKeysConverter)
                                                           : &defaultLegacyDeviceKeysList),
      fileStorage_(std::move(fileStorageLocation), maxFileSize) {}

// Construction and opening are two steps because a constructor cannot co_await, and because the
// conversion and migration in open() call shared_from_this(), which needs a shared_ptr that
// already owns the object. If open() throws, the caller gets the error and no store.
Future<std::shared_ptr<MatrixSdkDatabase>> MatrixSdkDatabase::init(
    std::string name, std::shared_ptr<SqliteDatabase> database,
    std::optional<std::filesystem::path> fileStorageLocation, std::int64_t maxFileSize,
    std::shared_ptr<SecureStorage> secureStorage,
    LegacyDeviceKeysConverter legacyDeviceKeysConverter) {
  std::shared_ptr<MatrixSdkDatabase> store(new MatrixSdkDatabase(
      std::move(name), std::move(database), std::move(fileStorageLocation), maxFileSize,
      std::move(secureStorage), std::move(legacyDeviceKeysConverter)));
  co_await store->open();
  co_return store;
}

Future<void> MatrixSdkDatabase::open() {
  std::vector<std::string> names(tableNames().begin(), tableNames().end());
  collection_ = co_await BoxCollection::open(std::move(names), database_);
  auto& c = *collection_;
  clientBox_ = c.openBox<std::string>(std::string(kClientBox));
  accountDataBox_ = c.openBox<JsonMap>(std::string(kAccountDataBox));
  roomsBox_ = c.openBox<JsonMap>(std::string(kRoomsBox));
  toDeviceQueueBox_ = c.openBox<JsonMap>(std::string(kToDeviceQueueBox));
  preloadRoomStateBox_ = c.openBox<JsonMap>(std::string(kPreloadRoomStateBox));
  nonPreloadRoomStateBox_ = c.openBox<JsonMap>(std::string(kNonPreloadRoomStateBox));
  roomMembersBox_ = c.openBox<JsonMap>(std::string(kRoomMembersBox));
  roomAccountDataBox_ = c.openBox<JsonMap>(std::string(kRoomAccountDataBox));
  inboundGroupSessionsBox_ = c.openBox<JsonMap>(std::string(kInboundGroupSessionsBox));
  inboundGroupSessionsUploadQueueBox_ =
      c.openBox<std::string>(std::string(kInboundGroupSessionsUploadQueueBox));
  outboundGroupSessionsBox_ = c.openBox<JsonMap>(std::string(kOutboundGroupSessionsBox));
  olmSessionsBox_ = c.openBox<JsonMap>(std::string(kOlmSessionsBox));
  ssssCacheBox_ = c.openBox<JsonMap>(std::string(kSsssCacheBox));
  presencesBox_ = c.openBox<JsonMap>(std::string(kPresencesBox));
  timelineFragmentsBox_ = c.openBox<JsonArray>(std::string(kTimelineFragmentsBox));
  eventsBox_ = c.openBox<JsonMap>(std::string(kEventsBox));
  seenDeviceIdsBox_ = c.openBox<std::string>(std::string(kSeenDeviceIdsBox));
  seenDeviceKeysBox_ = c.openBox<std::string>(std::string(kSeenDeviceKeysBox));
  userProfilesBox_ = c.openBox<JsonMap>(std::string(kUserProfilesBox));
  readReceiptsBox_ = c.openBox<JsonMap>(std::string(kReadReceiptsBox));
  deviceKeysListBox_ = c.openBox<JsonMap>(std::string(kDeviceKeysListBox));
  lastSentOlmMessagesBox_ = c.openBox<std::string>(std::string(kLastSentOlmMessagesBox));
  timelineEventsBox_ = c.openBox<std::string>(std::string(kTimelineEventsBox));
  timelinePositionsBox_ = c.openBox<std::string>(std::string(kTimelinePositionsBox));
  timelineEndsBox_ = c.openBox<JsonMap>(std::string(kTimelineEndsBox));
  // Paged history and room state would otherwise stay in memory as long as
  // the store is open, and so would every timeline row an answer wrote
  // (timelines are read by ranges, which the cache does not serve).
  eventsBox_->limitCache(kEventCacheLimit);
  timelineEventsBox_->limitCache(kEventCacheLimit);
  timelinePositionsBox_->limitCache(kEventCacheLimit);
  preloadRoomStateBox_->limitCache(kStateCacheLimit);
  nonPreloadRoomStateBox_->limitCache(kStateCacheLimit);
  roomMembersBox_->limitCache(kStateCacheLimit);
  // An answer writes each of their rows once, so holding their trees until
  // the commit buys nothing; rows rewritten many times per answer (timeline
  // id lists, rooms, receipts) are still encoded once, at the commit.
  for (auto* box : {eventsBox_.get(), preloadRoomStateBox_.get(), nonPreloadRoomStateBox_.get(),
                    roomMembersBox_.get()}) {
    box->encodeWhenPut();
  }

  // Runs on every opening and before the version is looked at, since it depends on list rows being
  // present and not on a version number. The migration after it may still clear the converted
  // timelines.
  co_await convertTimelineLists();
  const auto version = parseVersion(co_await clientBox_->get("version"));
  if (!version) {
    // A new database, or one that never recorded a version: nothing to migrate.
    co_await clientBox_->put("version", std::to_string(kVersion));
    co_return;
  }
  // Any other version goes to the migration, also one higher than kVersion, which skips the
  // upgrade steps there and only has its cached data cleared.
  if (*version == kVersion) co_return;
  co_await migrateFromVersion(*version);
}

// The member boxes, without the old device-key tables. clear() uses this list to empty the memory
// caches, so a new member box has to be added here too, or it could go on answering from memory
// after its table was emptied.
std::vector<BoxBase*> MatrixSdkDatabase::boxesInUse() const {
  return {clientBox_.get(),
          accountDataBox_.get(),
          roomsBox_.get(),
          toDeviceQueueBox_.get(),
          preloadRoomStateBox_.get(),
          nonPreloadRoomStateBox_.get(),
          roomMembersBox_.get(),
          roomAccountDataBox_.get(),
          inboundGroupSessionsBox_.get(),
          inboundGroupSessionsUploadQueueBox_.get(),
          outboundGroupSessionsBox_.get(),
          olmSessionsBox_.get(),
          ssssCacheBox_.get(),
          presencesBox_.get(),
          timelineFragmentsBox_.get(),
          eventsBox_.get(),
          seenDeviceIdsBox_.get(),
          seenDeviceKeysBox_.get(),
          userProfilesBox_.get(),
          readReceiptsBox_.get(),
          deviceKeysListBox_.get(),
          lastSentOlmMessagesBox_.get(),
          timelineEventsBox_.get(),
          timelinePositionsBox_.get(),
          timelineEndsBox_.get()};
}

// Deletes each old list in the transaction that writes its rows. If anything fails, the lists are
// still there and the next opening tries again; once it succeeds, later openings find no list and
// return at once.
Future<void> MatrixSdkDatabase::convertTimelineLists() {
  auto lists = co_await timelineFragmentsBox_->getAllValues();
  if (lists.empty()) co_return;
  Logs::instance().i("Convert " + std::to_string(lists.size()) + " timeline lists to rows...");
  auto self = shared_from_this();
  auto converted = transaction([self, lists = std::move(lists)]() -> Future<void> {
    std::set<std::string> needed;  // event row keys
    std::vector<std::string> unsent;
    for (const auto& [key, ids] : lists) {
      co_await self->timelineFragmentsBox_->deleteKey(key);
      // The key is cut at the first bar into room and list name. "!r:x|" gives the room "!r:x" and
      // an empty list name, the room's sent events; a name after the bar marks a list of unsent
      // events. A key without a bar names no room, so its list is dropped without being converted.
      const auto bar = key.find('|');
      if (bar == std::string::npos) continue;
      const auto roomId = key.substr(0, bar);
      const auto list = key.substr(bar + 1);
      auto position = timeline_keys::kFirstPosition;
      std::set<std::string> seen;
      for (const auto& id : ids.json()) {
        // An id seen before in the same list is skipped, as is an entry that is not text, and
        // neither uses up a position. The list $a, $b, $a, $c puts $a at kFirstPosition, $b at one
        // more and $c at two more. A repeated id would otherwise get two timeline rows but only
        // one position row, which can point to just one of them.
        if (!id.is_string() || !seen.insert(id.get<std::string>()).second) continue;
        const auto& eventId = id.get_ref<const std::string&>();
        co_await self->timelineEventsBox_->put(timeline_keys::rowKey(roomId, list, position),
                                               eventId);
        co_await self->timelinePositionsBox_->put(
            timeline_keys::positionKey(roomId, list, eventId),
            timeline_keys::encodePosition(position));
        ++position;
        const auto eventKey = TupleKey(roomId, eventId).toString();
        needed.insert(eventKey);
        if (list != "") unsent.push_back(eventKey);
      }
      // After the loop, position is one past the last row written, hence position - 1: for three
      // rows the ends are kFirstPosition and kFirstPosition + 2. A list without a usable id gets
      // no ends row, since its last would come before its first.
      if (!seen.empty()) {
        co_await self->timelineEndsBox_->put(
            timeline_keys::listKey(roomId, list),
            nlohmann::json{{"first", timeline_keys::kFirstPosition}, {"last", position - 1}});
      }
    }
    // What unsent events relate to stays for when they are sent.
    for (const auto& eventKey : unsent) {
      // This pass must come before the deletion below, because it adds to `needed` the events that
      // an unsent event refers to even when they stand in no list. An unsent id without an event
      // row has nothing to refer to and is passed over.
      const auto row = co_await self->eventsBox_->get(eventKey);
      if (!row) continue;
      const auto roomId = eventKey.substr(0, eventKey.find('|'));
      for (const auto& related : timeline_keys::relatedEventIds(row->json())) {
        needed.insert(TupleKey(roomId, related).toString());
      }
    }
    // Limited timelines left the rows of the events they dropped behind.
    for (const auto& key : co_await self->eventsBox_->getAllKeys()) {
      if (!needed.contains(key)) co_await self->eventsBox_->deleteKey(key);
    }
  });
  co_await converted;
}

// Each step writes the version it reaches in the same transaction as its
// changes, so a failed step leaves the old version and is run again.
Future<void> MatrixSdkDatabase::migrateFromVersion(std::int64_t version) {
  auto self = shared_from_this();
  Logs::instance().i("Migrate store database from version " + std::to_string(version) + " to " +
                     std::to_string(kVersion));

  // Fills the upload queue from the session rows, with the session id as key and the room id as
  // value. Rows marked as uploaded are left out, and so are rows without a room id, as the queue
  // entry would have no value. This step records no version itself: if a later one fails it runs
  // again, which does no harm because it puts the same keys once more.
  if (version < 8) {
    const auto sessions = co_await inboundGroupSessionsBox_->getAllValues();
    std::vector<std::pair<std::string, std::string>> toUpload;
    for (const auto& [key, session] : sessions) {
      const auto uploaded = session->find("uploaded");
      if (uploaded != session->end() && uploaded->is_boolean() && uploaded->get<bool>()) continue;
      const auto roomId = session->find("room_id");
      if (roomId == session->end() || !roomId->is_string()) continue;
      const auto sessionId = session->find("session_id");
      // The row's own session_id is preferred; the table key stands in when the field is missing
      // or not text.
      toUpload.emplace_back(sessionId != session->end() && sessionId->is_string()
                                ? sessionId->get<std::string>()
                                : key,
                            roomId->get<std::string>());
    }
    Logs::instance().i("Move " + std::to_string(sessions.size()) +
                       " inbound group sessions to upload to their own queue...");
    auto queued = transaction([self, toUpload]() -> Future<void> {
      for (const auto& [sessionId, roomId] : toUpload) {
        co_await self->inboundGroupSessionsUploadQueueBox_->put(sessionId, roomId);
      }
    });
    co_await queued;
  }

  if (version < kVersion) {
    // The old tables are read and emptied in the same transaction that writes the new lists and
    // the version. A failure therefore leaves the old device keys in place, and they cannot be
    // lost between the two forms.
    auto migrated = transaction([self]() -> Future<void> {
      const auto lists = co_await self->legacyGetUserDeviceKeys();
      for (const auto& [userId, list] : lists) {
        Logs::instance().d("Migrate user keys", userId);
        co_await self->deviceKeysListBox_->put(userId, list);
      }
      co_await self->clientBox_->put("version", std::to_string(kVersion));
    });
    co_await migrated;
    // Version 11 needs only the device-key conversion and keeps its cached rooms and timelines.
    // Version 10, for example, goes on to the clearing below.
    if (version == 11) co_return;
  }

  // Drops what a sync can bring back, including the batch token, so the next sync does not
  // continue from a state that is gone. Inbound group sessions, Olm sessions, device-key lists and
  // the to-device queue are not touched by clearCache().
  auto cleared = transaction([self]() -> Future<void> {
    co_await self->clearCache();
    co_await self->clientBox_->put("version", std::to_string(kVersion));
  });
  co_await cleared;
}

// Builds one list per user from the old separate rows, with devices filed under their device id
// and cross-signing keys under their public key. A missing or unreadable outdated flag counts as
// true, so that doubtful data is marked for renewal and not taken as current.
nlohmann::json MatrixSdkDatabase::defaultLegacyDeviceKeysList(
    const nlohmann::json& userRow, const std::vector<nlohmann::json>& deviceRows,
    const std::vector<nlohmann::json>& crossSigningRows) {
  const auto userId = userRow.find("user_id");
  const auto outdated = userRow.find("outdated");
  nlohmann::json list = {
      {"user_id", userId != userRow.end() && userId->is_string() ? *userId : nlohmann::json("")},
      {"outdated",
       outdated != userRow.end() && outdated->is_boolean() ? *outdated : nlohmann::json(true)},
      {"device_keys", nlohmann::json::object()},
      {"cross_signing_keys", nlohmann::json::object()},
  };
  auto file = [&](const std::vector<nlohmann::json>& rows, const char* idKey, const char* into) {
    for (const auto& row : rows) {
      const auto id = row.find(idKey);
      if (id == row.end() || !id->is_string()) {
        // A row without a usable id cannot be filed, so the list is now incomplete. Marking it
        // outdated records that, even when the user's own flag said false.
        list["outdated"] = true;
        continue;
      }
      auto stored = row;
      // The last sent message has a table of its own, filled in legacyGetUserDeviceKeys(), so it
      // is not kept a second time within the device keys.
      stored.erase("last_sent_message");
      list[into][id->get<std::string>()] = std::move(stored);
    }
  };
  file(deviceRows, "device_id", "device_keys");
  file(crossSigningRows, "public_key", "cross_signing_keys");
  return list;
}

// Has to run inside the caller's transaction, as it empties the old tables before the lists it
// returns have been written. The rows of the outdated table decide which users get a list; when
// that table is empty it returns early and changes nothing.
Future<std::map<std::string, nlohmann::json>> MatrixSdkDatabase::legacyGetUserDeviceKeys() {
  auto deviceKeysBox = collection_->openBox<JsonMap>(std::string(kUserDeviceKeysBox));
  auto outdatedBox = collection_->openBox<bool>(std::string(kUserDeviceKeysOutdatedBox));
  auto crossSigningBox = collection_->openBox<JsonMap>(std::string(kUserCrossSigningKeysBox));

  std::map<std::string, nlohmann::json> lists;
  const auto outdated = co_await outdatedBox->getAllValues();
  if (outdated.empty()) co_return lists;
  const auto devices = co_await deviceKeysBox->getAllValues();
  const auto crossSigningKeys = co_await crossSigningBox->getAllValues();

  for (const auto& [key, device] : devices) {
    const auto message = device->find("last_sent_message");
    if (message != device->end() && message->is_string() && !message->get<std::string>().empty()) {
      // The device key can be used unchanged as the new row's key. Empty messages are not carried
      // over, so for such a device no row is written.
      co_await lastSentOlmMessagesBox_->put(key, message->get<std::string>());
    }
  }

  for (const auto& [userId, flag] : outdated) {
    std::vector<nlohmann::json> deviceRows;
    // Goes through all device rows once for each user, so the cost grows with users times devices.
    // That is paid only during a migration.
    for (const auto& [key, device] : devices) {
      if (firstKeyPart(key) == userId) deviceRows.push_back(copyMap(device.json()));
    }
    std::vector<nlohmann::json> crossSigningRows;
    for (const auto& [key, crossSigningKey] : crossSigningKeys) {
      if (firstKeyPart(key) == userId) {
        crossSigningRows.push_back(copyMap(crossSigningKey.json()));
      }
    }
    const nlohmann::json userRow = {
        {"client_id", nullptr}, {"user_id", userId}, {"outdated", flag}};
    lists[userId] = legacyDeviceKeysConverter_(userRow, deviceRows, crossSigningRows);
  }

  co_await deviceKeysBox->clear();
  co_await crossSigningBox->clear();
  co_await outdatedBox->clear();
  co_return lists;
}

Future<void> MatrixSdkDatabase::transaction(std::function<Future<void>()> action) {
  return collection_->transaction(std::move(action));
}

Future<void> MatrixSdkDatabase::close() { return collection_->close(); }

// The keyring is cleared first: if that fails, the error ends the call and the database is still
// there, so the deletion can be tried again.
Future<void> MatrixSdkDatabase::deleteDatabase() {
  co_await clearSecureStorage();
  co_await collection_->deleteDatabase(database_->path());
}

Future<void> MatrixSdkDatabase::clear() {
  // The boxes keep values in memory, so emptying the tables alone would leave old values readable
  // through them.
  for (auto* box : boxesInUse()) box->clearQuickAccessCache();
  co_await clearSecureStorage();
  co_await collection_->clear();
}

// Opens its own transaction so that it is all or nothing when called alone; migrateFromVersion()
// calls it within a running one, to commit the clearing together with the new version. All three
// timeline row tables are cleared along with the events, because rows, positions and ends describe
// each other.
Future<void> MatrixSdkDatabase::clearCache() {
  auto self = shared_from_this();
  auto cleared = transaction([self]() -> Future<void> {
    co_await self->roomsBox_->clear();
    co_await self->accountDataBox_->clear();
    co_await self->roomAccountDataBox_->clear();
    co_await self->preloadRoomStateBox_->clear();
    co_await self->nonPreloadRoomStateBox_->clear();
    co_await self->roomMembersBox_->clear();
    co_await self->eventsBox_->clear();
    co_await self->timelineFragmentsBox_->clear();
    co_await self->timelineEventsBox_->clear();
    co_await self->timelinePositionsBox_->clear();
    co_await self->timelineEndsBox_->clear();
    co_await self->outboundGroupSessionsBox_->clear();
    co_await self->presencesBox_->clear();
    co_await self->userProfilesBox_->clear();
    co_await self->readReceiptsBox_->clear();
    co_await self->clientBox_->deleteKey("prev_batch");
    co_await self->clearCustomCacheObjects();
  });
  co_await cleared;
}

Future<std::string> MatrixSdkDatabase::exportDump() {
  auto dump = nlohmann::json::object();
  dump[std::string(kClientBox)] = co_await dumpBox(clientBox_);
  dump[std::string(kAccountDataBox)] = co_await dumpBox(accountDataBox_);
  dump[std::string(kRoomsBox)] = co_await dumpBox(roomsBox_);
  dump[std::string(kPreloadRoomStateBox)] = co_await dumpBox(preloadRoomStateBox_);
  dump[std::string(kNonPreloadRoomStateBox)] = co_await dumpBox(nonPreloadRoomStateBox_);
  dump[std::string(kRoomMembersBox)] = co_await dumpBox(roomMembersBox_);
  dump[std::string(kToDeviceQueueBox)] = co_await dumpBox(toDeviceQueueBox_);
  dump[std::string(kRoomAccountDataBox)] = co_await dumpBox(roomAccountDataBox_);
  dump[std::string(kInboundGroupSessionsBox)] = co_await dumpBox(inboundGroupSessionsBox_);
  dump[std::string(kInboundGroupSessionsUploadQueueBox)] =
      co_await dumpBox(inboundGroupSessionsUploadQueueBox_);
  dump[std::string(kOutboundGroupSessionsBox)] = co_await dumpBox(outboundGroupSessionsBox_);
  dump[std::string(kOlmSessionsBox)] = co_await dumpBox(olmSessionsBox_);
  dump[std::string(kDeviceKeysListBox)] = co_await dumpBox(deviceKeysListBox_);
  dump[std::string(kLastSentOlmMessagesBox)] = co_await dumpBox(lastSentOlmMessagesBox_);
  dump[std::string(kSsssCacheBox)] = co_await dumpBox(ssssCacheBox_);
  dump[std::string(kPresencesBox)] = co_await dumpBox(presencesBox_);
  // The timelines as the id lists they were, newest first.
  auto lists = nlohmann::json::object();
  auto rows = co_await timelineEventsBox_->getAllValues();
  // Sorting by key brings the rows of one list together and, within it, into the order of their
  // encoded positions. The key is then cut at its last bar, which removes the position and leaves
  // the room and list name as they stood in the old list keys. This relies on encoded positions
  // sorting as text in their numeric order.
  std::sort(rows.begin(), rows.end());
  for (const auto& [key, eventId] : rows) {
    const auto bar = key.rfind('|');
    if (bar == std::string::npos) continue;
    auto& list = lists[key.substr(0, bar)];
    if (list.is_null()) list = nlohmann::json::array();
    list.push_back(eventId);
  }
  // Lists still in the old form replace a rebuilt list of the same key.
  for (const auto& [key, ids] : co_await timelineFragmentsBox_->getAllValues()) {
    lists[key] = ids.json();
  }
  dump[std::string(kTimelineFragmentsBox)] = std::move(lists);
  dump[std::string(kEventsBox)] = co_await dumpBox(eventsBox_);
  dump[std::string(kSeenDeviceIdsBox)] = co_await dumpBox(seenDeviceIdsBox_);
  dump[std::string(kSeenDeviceKeysBox)] = co_await dumpBox(seenDeviceKeysBox_);
  // The store stays as it is: the caller clears it once the dump is safely
  // written, so a failed write loses nothing.
  co_return dump.dump();
}

// Writes the keyring entry before the table. If the keyring fails, the error ends the call with
// the table unchanged; the keyring write is not part of the transaction below and is not undone
// with it.
Future<void> MatrixSdkDatabase::storeClient(ClientRecord record) {
  std::optional<std::string> expiresAt;
  if (record.tokenExpiresAt) {
    expiresAt = std::to_string(record.tokenExpiresAt->time_since_epoch().count());
  }
  if (secureStorage_) {
    nlohmann::ordered_json session;
    session["homeserver_url"] = record.homeserverUrl;
    session["token"] = record.token;
    if (expiresAt) session["token_expires_at"] = *expiresAt;
    session["user_id"] = record.userId;
    if (record.refreshToken) session["refresh_token"] = *record.refreshToken;
    if (record.oidcClientId) session["oidc_client_id"] = *record.oidcClientId;
    if (record.deviceId) session["device_id"] = *record.deviceId;
    if (record.deviceName) session["device_name"] = *record.deviceName;
    // The entry is rebuilt from the new record, not merged, so a field the record lacks
    // disappears: without a refresh token, an older one does not live on. Only olm_account is
    // carried over, since it is not part of the record and is written by updateClientKeys().
    co_await editMirror([session](nlohmann::ordered_json& mirror) {
      auto olmAccount = mirror.find("olm_account");
      auto next = session;
      if (olmAccount != mirror.end()) next["olm_account"] = *olmAccount;
      mirror = std::move(next);
    });
  }

  const std::vector<std::pair<std::string, std::optional<std::string>>> values = {
      {"homeserver_url", record.homeserverUrl}, {"token", record.token},
      {"token_expires_at", expiresAt},          {"refresh_token", record.refreshToken},
      {"oidc_client_id", record.oidcClientId},  {"user_id", record.userId},
      {"device_id", record.deviceId},           {"device_name", record.deviceName},
      {"prev_batch", record.prevBatch},
  };
  auto self = shared_from_this();
  auto written = transaction([self, values]() -> Future<void> {
    // A value that is not set deletes its row, so nothing of an earlier record shows through in
    // getClient(). The olm_account row is not in the list and stays as it is.
    for (const auto& [key, value] : values) {
      if (value) {
        co_await self->clientBox_->put(key, *value);
      } else {
        co_await self->clientBox_->deleteKey(key);
      }
    }
  });
  co_await written;
}

Future<std::optional<std::map<std::string, std::string>>> MatrixSdkDatabase::getClient() {
  auto self = shared_from_this();
  return runBenchmarked("Get Client from store", [self] { return self->readClient(); });
}

// Table values go in first and the keyring entry overwrites them: with token "a" in the table and
// "b" in the keyring, the result has "b". Keys that are only in the table, such as prev_batch,
// still come through.
Future<std::optional<std::map<std::string, std::string>>> MatrixSdkDatabase::readClient() {
  std::map<std::string, std::string> mirror;
  if (secureStorage_) {
    if (auto text = co_await secureStorage_->read(clientDataKey())) mirror = decodeMirror(*text);
  }
  std::map<std::string, std::string> client;
  for (auto& [key, value] : co_await clientBox_->getAllValues()) {
    // The version row is there even when nobody is logged in. Counting it would keep the map from
    // being empty, and the caller would never get nullopt.
    if (key != "version") client.insert_or_assign(key, value);
  }
  for (auto& [key, value] : mirror) client.insert_or_assign(key, value);
  if (client.empty()) co_return std::nullopt;
  co_return client;
}

Future<void> MatrixSdkDatabase::updateClientKeys(std::string olmAccount) {
  auto self = shared_from_this();
  auto written = transaction([self, olmAccount]() -> Future<void> {
    co_await self->clientBox_->put("olm_account", olmAccount);
  });
  co_await written;
  if (!secureStorage_) co_return;
  // The mirror wins on read: it takes the account only once the row holds it.
  auto edit = [olmAccount](nlohmann::ordered_json& mirror) { mirror["olm_account"] = olmAccount; };
  // Within an outer transaction the row can still be rolled back, and an entry written now would
  // then override the older row on every read. The edit is therefore handed over to run after the
  // commit; this call returns without waiting for it, so a keyring failure does not reach the
  // caller in that case.
  if (isInTransaction()) {
    afterCommit([self, edit] { runInRoot([self, edit] { return self->editMirror(edit); }); });
    co_return;
  }
  co_await editMirror(edit);
}

// Reads, edits and writes the entry as one step of a chain. Two overlapping calls without the
// chain could both read the old text, and the later write would undo the earlier edit. Callers
// check for a keyring first, since secureStorage_ is used here without a test.
Future<void> MatrixSdkDatabase::editMirror(std::function<void(nlohmann::ordered_json&)> edit) {
  // The lambda captures nothing and takes what it needs as parameters, because a coroutine keeps
  // its parameters in its own frame, while captures would go away with the temporary lambda at the
  // end of this statement.
  auto write = [](std::shared_ptr<MatrixSdkDatabase> self,
                  std::optional<tandrel::async::SharedFuture<void>> previous,
                  std::function<void(nlohmann::ordered_json&)> edit) -> Future<void> {
    if (previous) {
      try {
        co_await *previous;
      } catch (...) {
        // Its own caller heard of it; this write goes ahead.
      }
    }
    auto mirror = nlohmann::ordered_json::object();
    if (auto text = co_await self->secureStorage_->read(self->clientDataKey())) {
      mirror = parseJson<nlohmann::ordered_json>(*text);
      if (!mirror.is_object()) {
        throw std::runtime_error("Keyring entry of the session is not an object");
      }
    }
    edit(mirror);
    co_await self->secureStorage_->write(self->clientDataKey(), mirror.dump());
  }(shared_from_this(), mirrorWrite_, std::move(edit));
  // The write becomes the new end of the chain, which the next call and clearSecureStorage() wait
  // for. It is shared because several may await it, and its error still reaches the caller through
  // the co_await below.
  mirrorWrite_ = std::move(write).share();
  mirrorWrite_->ignoreErrors();
  co_await *mirrorWrite_;
}

Future<std::optional<std::string>> MatrixSdkDatabase::getOlmPickleKey() {
  if (!secureStorage_) co_return std::nullopt;
  co_return co_await secureStorage_->read(olmPickleKeyEntry());
}

// Reading without a keyring simply gives no key, but storing throws: a key dropped in silence
// would leave the data encrypted with it unreadable later.
Future<void> MatrixSdkDatabase::storeOlmPickleKey(std::string key) {
  if (!secureStorage_) throw std::logic_error("A store without a keyring keeps no pickle key");
  co_await secureStorage_->write(olmPickleKeyEntry(), std::move(key));
}

Future<void> MatrixSdkDatabase::storeSyncFilterId(std::string filterId) {
  return clientBox_->put("sync_filter_id", std::move(filterId));
}

// A store emptied by a logout must not get a batch token from a sync that
// was still running.
Future<void> MatrixSdkDatabase::storePrevBatch(std::string prevBatch) {
  // An opened store has at least its version row in this table, so an empty table means that the
  // store was cleared after opening.
  if ((co_await clientBox_->getAllKeys()).empty()) co_return;
  co_await clientBox_->put("prev_batch", std::move(prevBatch));
}

Future<void> MatrixSdkDatabase::cacheCustomObject(std::string name, nlohmann::json content) {
  const auto now = tandrel::async::Clock::current()->now().time_since_epoch().count();
  const nlohmann::json entry = {{"saved_at", now}, {"content", std::move(content)}};
  co_await clientBox_->put(std::string(kCustomCachePrefix) + name, entry.dump());
}

Future<std::optional<CustomCacheObject>> MatrixSdkDatabase::getCustomCacheObject(std::string name) {
  const auto text = co_await clientBox_->get(std::string(kCustomCachePrefix) + name);
  if (!text) co_return std::nullopt;
  // An entry that is not there gives nullopt, but one without content or saved_at makes at()
  // throw, so a damaged entry is not mistaken for a missing one.
  const auto entry = parseJson(*text);
  co_return CustomCacheObject{entry.at("content"),
                              tandrel::async::TimePoint(std::chrono::milliseconds(
                                  entry.at("saved_at").get<std::int64_t>()))};
}

Future<void> MatrixSdkDatabase::clearCustomCacheObjects() {
  for (const auto& key : co_await clientBox_->getAllKeys()) {
    if (key.starts_with(kCustomCachePrefix)) co_await clientBox_->deleteKey(key);
  }
}

Future<void> MatrixSdkDatabase::clearSecureStorage() {
  if (!secureStorage_) co_return;
  // A mirror write still running would bring the entry back.
  if (mirrorWrite_) {
    try {
      // Whether that write succeeded does not matter here, as the entry is removed either way; its
      // error must not stop the removal.
      co_await *mirrorWrite_;
    } catch (...) {
    }
  }
  co_await secureStorage_->remove(clientDataKey());
  co_await secureStorage_->remove(olmPickleKeyEntry());
  // Only the listed types are removed. A further secret type kept in the keyring has to be added
  // to kCachedSecretTypes, and the entry name built here has to stay the same as the one it was
  // stored under, or the secret outlives the store.
  for (const auto type : kCachedSecretTypes) {
    co_await secureStorage_->remove("ssss_cache_" + name_ + "_" + std::string(type));
  }
}

Future<void> MatrixSdkDatabase::storeFile(Uri uri, Bytes bytes) {
  return fileStorage_.storeFile(std::move(uri), std::move(bytes));
}

Future<std::optional<Bytes>> MatrixSdkDatabase::getFile(Uri uri) {
  return fileStorage_.getFile(std::move(uri));
}

Future<bool> MatrixSdkDatabase::deleteFile(Uri uri) {
  return fileStorage_.deleteFile(std::move(uri));
}

Future<void> MatrixSdkDatabase::deleteOldFiles() { return fileStorage_.deleteOldFiles(); }

}  // namespace matrix
