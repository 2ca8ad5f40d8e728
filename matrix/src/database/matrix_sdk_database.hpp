#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/src/database/box_collection.hpp"
#include "matrix/src/database/database_api.hpp"
#include "matrix/src/database/database_file_storage.hpp"
#include "matrix/src/database/secure_storage.hpp"
#include "matrix/src/database/sqlite_box.hpp"
#include "matrix/src/database/sqlite_database.hpp"

namespace matrix {

// Turns one user's rows of the older device-key tables into the stored form
// of that user's key list. The encryption, which owns the row formats,
// supplies the real one; the default files the rows under their ids.
using LegacyDeviceKeysConverter = std::function<nlohmann::json(
    const nlohmann::json& userRow, const std::vector<nlohmann::json>& deviceRows,
    const std::vector<nlohmann::json>& crossSigningRows)>;

// The local store of one Matrix account: key-value tables in one SQLite
// database, the session mirror in the keyring and the media file cache.
class MatrixSdkDatabase : public DatabaseApi,
                          public std::enable_shared_from_this<MatrixSdkDatabase> {
 public:
  static constexpr int kVersion = 12;
  // Values kept in memory by the events box and by each box of room state.
  static constexpr std::size_t kEventCacheLimit = 1000;
  static constexpr std::size_t kStateCacheLimit = 2000;

  static constexpr std::string_view kClientBox = "box_client";
  static constexpr std::string_view kAccountDataBox = "box_account_data";
  static constexpr std::string_view kRoomsBox = "box_rooms";
  static constexpr std::string_view kToDeviceQueueBox = "box_to_device_queue";
  static constexpr std::string_view kPreloadRoomStateBox = "box_preload_room_states";
  static constexpr std::string_view kNonPreloadRoomStateBox = "box_non_preload_room_states";
  static constexpr std::string_view kRoomMembersBox = "box_room_members";
  static constexpr std::string_view kRoomAccountDataBox = "box_room_account_data";
  static constexpr std::string_view kInboundGroupSessionsBox = "box_inbound_group_session";
  static constexpr std::string_view kInboundGroupSessionsUploadQueueBox =
      "box_inbound_group_sessions_upload_queue";
  static constexpr std::string_view kOutboundGroupSessionsBox = "box_outbound_group_session";
  static constexpr std::string_view kOlmSessionsBox = "box_olm_session";
  static constexpr std::string_view kUserDeviceKeysBox = "box_user_device_keys";
  static constexpr std::string_view kUserDeviceKeysOutdatedBox = "box_user_device_keys_outdated";
  static constexpr std::string_view kUserCrossSigningKeysBox = "box_cross_signing_keys";
  static constexpr std::string_view kSsssCacheBox = "box_ssss_cache";
  static constexpr std::string_view kPresencesBox = "box_presences";
  // The id lists of older stores, converted to the three timeline tables
  // below when the store opens.
  static constexpr std::string_view kTimelineFragmentsBox = "box_timeline_fragments";
  static constexpr std::string_view kEventsBox = "box_events";
  static constexpr std::string_view kSeenDeviceIdsBox = "box_seen_device_ids";
  static constexpr std::string_view kSeenDeviceKeysBox = "box_seen_device_keys";
  static constexpr std::string_view kUserProfilesBox = "box_user_profiles";
  static constexpr std::string_view kReadReceiptsBox = "box_read_receipts";
  static constexpr std::string_view kDeviceKeysListBox = "box_device_keys_list";
  static constexpr std::string_view kLastSentOlmMessagesBox = "box_last_sent_olm_messages";
  // A room's timeline lists, one row per event (timeline_keys.hpp).
  static constexpr std::string_view kTimelineEventsBox = "box_timeline_events";
  static constexpr std::string_view kTimelinePositionsBox = "box_timeline_positions";
  static constexpr std::string_view kTimelineEndsBox = "box_timeline_ends";

  // Every table of the store, in the order they are created.
  static const std::array<std::string_view, 28>& tableNames();

  // Builds the store over an open (and, with a key, configured) database,
  // creates its tables and brings the schema to the current version.
  static tandrel::async::Future<std::shared_ptr<MatrixSdkDatabase>> init(
      std::string name, std::shared_ptr<SqliteDatabase> database,
      std::optional<std::filesystem::path> fileStorageLocation = std::nullopt,
      std::int64_t maxFileSize = 0, std::shared_ptr<SecureStorage> secureStorage = nullptr,
      LegacyDeviceKeysConverter legacyDeviceKeysConverter = nullptr);

  const std::string& name() const { return name_; }
  const std::shared_ptr<SqliteDatabase>& database() const { return database_; }
  const std::shared_ptr<SecureStorage>& secureStorage() const { return secureStorage_; }
  const std::shared_ptr<BoxCollection>& collection() const { return collection_; }

  tandrel::async::Future<void> transaction(
      std::function<tandrel::async::Future<void>()> action) override;
  // Whether the current work is part of the running transaction.
  bool isInTransaction() const { return collection_->isInZoneTransaction(); }
  // See BoxCollection::afterCommit.
  void afterCommit(std::function<void()> committed, std::function<void()> dropped = {}) {
    collection_->afterCommit(std::move(committed), std::move(dropped));
  }
  tandrel::async::Future<void> close() override;
  tandrel::async::Future<void> deleteDatabase() override;
  tandrel::async::Future<void> clear() override;
  tandrel::async::Future<void> clearCache() override;
  tandrel::async::Future<std::string> exportDump() override;

  tandrel::async::Future<void> storeClient(ClientRecord record) override;
  tandrel::async::Future<std::optional<std::map<std::string, std::string>>> getClient() override;
  // The row in the running transaction (or its own); the keyring mirror
  // once that has committed.
  tandrel::async::Future<void> updateClientKeys(std::string olmAccount) override;
  // The key the Olm account and sessions are pickled under, in the keyring
  // (one entry per store); none without a keyring or before the first.
  tandrel::async::Future<std::optional<std::string>> getOlmPickleKey();
  tandrel::async::Future<void> storeOlmPickleKey(std::string key);
  tandrel::async::Future<void> storeSyncFilterId(std::string filterId) override;
  tandrel::async::Future<void> storePrevBatch(std::string prevBatch) override;

  tandrel::async::Future<void> cacheCustomObject(std::string name, nlohmann::json content) override;
  tandrel::async::Future<std::optional<CustomCacheObject>> getCustomCacheObject(
      std::string name) override;
  tandrel::async::Future<void> clearCustomCacheObjects() override;

  const DatabaseFileStorage& fileStorage() const { return fileStorage_; }
  bool supportsFileStoring() const override { return fileStorage_.supportsFileStoring(); }
  std::int64_t maxFileSize() const override { return fileStorage_.maxFileSize(); }
  tandrel::async::Future<void> storeFile(Uri uri, Bytes bytes) override;
  tandrel::async::Future<std::optional<Bytes>> getFile(Uri uri) override;
  tandrel::async::Future<bool> deleteFile(Uri uri) override;
  tandrel::async::Future<void> deleteOldFiles() override;

  // The default of LegacyDeviceKeysConverter: the rows filed under their
  // device id and public key, the list outdated when a row has no id.
  static nlohmann::json defaultLegacyDeviceKeysList(
      const nlohmann::json& userRow, const std::vector<nlohmann::json>& deviceRows,
      const std::vector<nlohmann::json>& crossSigningRows);

 private:
  MatrixSdkDatabase(std::string name, std::shared_ptr<SqliteDatabase> database,
                    std::optional<std::filesystem::path> fileStorageLocation,
                    std::int64_t maxFileSize, std::shared_ptr<SecureStorage> secureStorage,
                    LegacyDeviceKeysConverter legacyDeviceKeysConverter);

  tandrel::async::Future<void> open();
  tandrel::async::Future<void> migrateFromVersion(std::int64_t version);
  // Turns the id lists of an older store into timeline rows, and drops the
  // event rows no list and no unsent event needs.
  tandrel::async::Future<void> convertTimelineLists();
  tandrel::async::Future<std::map<std::string, nlohmann::json>> legacyGetUserDeviceKeys();
  tandrel::async::Future<std::optional<std::map<std::string, std::string>>> readClient();
  tandrel::async::Future<void> clearSecureStorage();
  std::string clientDataKey() const { return "client_data_" + name_; }
  std::string olmPickleKeyEntry() const { return "olm_pickle_key_" + name_; }
  // Changes the keyring mirror of the session, one change after the other,
  // each on what the one before wrote.
  tandrel::async::Future<void> editMirror(std::function<void(nlohmann::ordered_json&)> edit);
  std::vector<BoxBase*> boxesInUse() const;

  std::string name_;
  std::shared_ptr<SqliteDatabase> database_;
  std::shared_ptr<SecureStorage> secureStorage_;
  LegacyDeviceKeysConverter legacyDeviceKeysConverter_;
  DatabaseFileStorage fileStorage_;
  std::shared_ptr<BoxCollection> collection_;
  std::optional<tandrel::async::SharedFuture<void>> mirrorWrite_;

  std::shared_ptr<Box<std::string>> clientBox_;
  std::shared_ptr<Box<JsonMap>> accountDataBox_;
  std::shared_ptr<Box<JsonMap>> roomsBox_;
  std::shared_ptr<Box<JsonMap>> toDeviceQueueBox_;
  std::shared_ptr<Box<JsonMap>> preloadRoomStateBox_;
  std::shared_ptr<Box<JsonMap>> nonPreloadRoomStateBox_;
  std::shared_ptr<Box<JsonMap>> roomMembersBox_;
  std::shared_ptr<Box<JsonMap>> roomAccountDataBox_;
  std::shared_ptr<Box<JsonMap>> inboundGroupSessionsBox_;
  std::shared_ptr<Box<std::string>> inboundGroupSessionsUploadQueueBox_;
  std::shared_ptr<Box<JsonMap>> outboundGroupSessionsBox_;
  std::shared_ptr<Box<JsonMap>> olmSessionsBox_;
  std::shared_ptr<Box<JsonMap>> ssssCacheBox_;
  std::shared_ptr<Box<JsonMap>> presencesBox_;
  std::shared_ptr<Box<JsonArray>> timelineFragmentsBox_;
  std::shared_ptr<Box<JsonMap>> eventsBox_;
  std::shared_ptr<Box<std::string>> seenDeviceIdsBox_;
  std::shared_ptr<Box<std::string>> seenDeviceKeysBox_;
  std::shared_ptr<Box<JsonMap>> userProfilesBox_;
  std::shared_ptr<Box<JsonMap>> readReceiptsBox_;
  std::shared_ptr<Box<JsonMap>> deviceKeysListBox_;
  std::shared_ptr<Box<std::string>> lastSentOlmMessagesBox_;
  std::shared_ptr<Box<std::string>> timelineEventsBox_;
  std::shared_ptr<Box<std::string>> timelinePositionsBox_;
  std::shared_ptr<Box<JsonMap>> timelineEndsBox_;
};

}  // namespace matrix
