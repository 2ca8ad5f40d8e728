#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// What `storeClient` writes into the client record. The homeserver URL, the
// token and the user id are always written; an absent optional value deletes
// its key. The pickled Olm account is not part of it: the encryption alone
// writes it (`updateClientKeys`), and a new session token keeps it.
struct ClientRecord {
  std::string homeserverUrl;
  std::string token;
  std::optional<tandrel::async::TimePoint> tokenExpiresAt;
  std::optional<std::string> refreshToken;
  std::optional<std::string> oidcClientId;
  std::string userId;
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  std::optional<std::string> prevBatch;
};

struct CustomCacheObject {
  nlohmann::json content;
  tandrel::async::TimePoint savedAt;
};

// The store of one account as the client sees it.
class DatabaseApi {
 public:
  virtual ~DatabaseApi() = default;

  // Runs `action` as one store transaction (see BoxCollection::transaction).
  virtual tandrel::async::Future<void> transaction(
      std::function<tandrel::async::Future<void>()> action) = 0;
  virtual tandrel::async::Future<void> close() = 0;
  // Drops the keyring mirror, closes the store and deletes its file.
  virtual tandrel::async::Future<void> deleteDatabase() = 0;
  virtual tandrel::async::Future<void> clear() = 0;
  virtual tandrel::async::Future<void> clearCache() = 0;
  // The JSON text of the store's tables. The store is left unchanged; the
  // caller clears it after the dump is safely written.
  virtual tandrel::async::Future<std::string> exportDump() = 0;

  virtual tandrel::async::Future<void> storeClient(ClientRecord record) = 0;
  virtual tandrel::async::Future<std::optional<std::map<std::string, std::string>>> getClient() = 0;
  virtual tandrel::async::Future<void> updateClientKeys(std::string olmAccount) = 0;
  virtual tandrel::async::Future<void> storeSyncFilterId(std::string filterId) = 0;
  virtual tandrel::async::Future<void> storePrevBatch(std::string prevBatch) = 0;

  virtual tandrel::async::Future<void> cacheCustomObject(std::string name,
                                                         nlohmann::json content) = 0;
  virtual tandrel::async::Future<std::optional<CustomCacheObject>> getCustomCacheObject(
      std::string name) = 0;
  virtual tandrel::async::Future<void> clearCustomCacheObjects() = 0;

  // The media file cache.
  virtual bool supportsFileStoring() const = 0;
  virtual std::int64_t maxFileSize() const = 0;
  virtual tandrel::async::Future<void> storeFile(Uri uri, Bytes bytes) = 0;
  virtual tandrel::async::Future<std::optional<Bytes>> getFile(Uri uri) = 0;
  virtual tandrel::async::Future<bool> deleteFile(Uri uri) = 0;
  virtual tandrel::async::Future<void> deleteOldFiles() = 0;
};

}  // namespace matrix
