#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/database/encryption_rows.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/queued_to_device_event.hpp"

namespace matrix {

// The store's operations for end-to-end encryption and the to-device queue,
// over the tables of a MatrixSdkDatabase: Megolm and Olm sessions, the
// backup upload queue, cached secrets, device-key lists, seen devices and
// keys, the last Olm message sent to each device, and queued to-device
// messages. Every change runs in one store transaction, the running one
// when there is one, so that what it reads is what it changes.
class EncryptionStorage {
 public:
  // Sessions handed to one backup upload at most.
  static constexpr std::size_t kUploadBatch = 50;

  explicit EncryptionStorage(std::shared_ptr<MatrixSdkDatabase> database);
  EncryptionStorage(const EncryptionStorage&) = delete;
  EncryptionStorage& operator=(const EncryptionStorage&) = delete;

  // The keyring entry that holds the cached secret of a type.
  std::string secretEntryName(const std::string& type) const;

  // Megolm sessions. Storing one queues it for the backup once.
  tandrel::async::Future<void> storeInboundGroupSession(std::string roomId, std::string sessionId,
                                                        std::string pickle, std::string content,
                                                        std::string indexes, std::string allowedAtIndex,
                                                        std::string senderKey, std::string senderClaimedKeys);
  // Throws std::invalid_argument for a stored row that cannot be read.
  tandrel::async::Future<std::optional<StoredInboundGroupSession>> getInboundGroupSession(std::string sessionId);
  // A row that cannot be read is logged and left out.
  tandrel::async::Future<std::vector<StoredInboundGroupSession>> getAllInboundGroupSessions();
  tandrel::async::Future<void> updateInboundGroupSessionIndexes(std::string indexes, std::string sessionId);
  tandrel::async::Future<void> updateInboundGroupSessionAllowedAtIndex(std::string allowedAtIndex,
                                                                       std::string sessionId);
  // The sessions of the first kUploadBatch queue entries. An entry whose
  // session is gone is taken off the queue, so it cannot hold up backups.
  tandrel::async::Future<std::vector<StoredInboundGroupSession>> getInboundGroupSessionsToUpload();
  tandrel::async::Future<void> markInboundGroupSessionAsUploaded(std::string sessionId);
  tandrel::async::Future<void> markInboundGroupSessionsAsNeedingUpload();
  tandrel::async::Future<void> storeOutboundGroupSession(std::string roomId, std::string pickle,
                                                         std::string deviceIds, std::int64_t creationTime);
  // Throws std::invalid_argument for a stored row that cannot be read.
  tandrel::async::Future<std::optional<OutboundGroupSessionRow>> getOutboundGroupSession(std::string roomId);
  tandrel::async::Future<void> removeOutboundGroupSession(std::string roomId);

  // Olm sessions, by the peer device's identity key; one session replaces
  // another only when their ids are the same.
  tandrel::async::Future<void> storeOlmSession(std::string identityKey, std::string sessionId,
                                               std::string pickle, std::int64_t lastReceived);
  tandrel::async::Future<std::vector<OlmSessionRow>> getOlmSessions(std::string identityKey);
  // The sessions of every key, joined in the order of the keys.
  tandrel::async::Future<std::vector<OlmSessionRow>> getOlmSessionsForDevices(std::vector<std::string> identityKeys);

  // Cached secrets. With a keyring the secret is kept only there: the table
  // row keeps type, key id and ciphertext with an empty content, and the
  // keyring entry is written once the row is committed (a dropped
  // transaction writes none). Without one the row holds the secret.
  tandrel::async::Future<void> storeSSSSCache(std::string type, std::string keyId, std::string ciphertext,
                                              std::string content);
  // With a keyring, its entry, unless the table row says the secret was
  // cached again since (for another key or ciphertext) and the keyring does
  // not hold that one: then none.
  tandrel::async::Future<std::optional<SSSSCache>> getSSSSCache(std::string type);

  // Device-key lists, stored whole under their user id.
  tandrel::async::Future<void> storeDeviceKeysList(std::string userId, nlohmann::json list);
  // Every stored list by user id, as stored.
  tandrel::async::Future<std::vector<std::pair<std::string, nlohmann::json>>> getDeviceKeysLists();

  tandrel::async::Future<void> addSeenDeviceId(std::string userId, std::string deviceId, std::string publicKeys);
  tandrel::async::Future<std::optional<std::string>> deviceIdSeen(std::string userId, std::string deviceId);
  tandrel::async::Future<void> addSeenPublicKey(std::string publicKey, std::string deviceId);
  tandrel::async::Future<std::optional<std::string>> publicKeySeen(std::string publicKey);

  tandrel::async::Future<void> setLastSentMessageUserDeviceKey(std::string message, std::string userId,
                                                               std::string deviceId);
  // A list holding the stored message, or an empty list.
  tandrel::async::Future<std::vector<std::string>> getLastSentMessageUserDeviceKey(std::string userId,
                                                                                  std::string deviceId);
  tandrel::async::Future<void> removeLastSentMessageUserDeviceKey(std::string userId, std::string deviceId);

  // To-device queue. Ids are the time in milliseconds, or one more than the
  // last id when that is not later, so they grow with every insert and no
  // message replaces another, also after the store is opened again.
  tandrel::async::Future<std::int64_t> insertIntoToDeviceQueue(std::string type, std::string txnId,
                                                               std::string content);
  // In the order of their ids. Fails on a row whose key is no id or whose
  // content is not the JSON text of a map.
  tandrel::async::Future<std::vector<QueuedToDeviceEvent>> getToDeviceEventQueue();
  tandrel::async::Future<void> deleteFromToDeviceQueue(std::int64_t id);

 private:
  // Keyring writes of cached secrets that wait for the keyring, by type:
  // reads see them at once.
  // Sets one text field of a stored row; a missing row is logged as `missing`.
  tandrel::async::Future<void> updateInboundGroupSessionField(std::string field, std::string value,
                                                              std::string sessionId, std::string missing);
  using PendingSecrets = std::map<std::string, SSSSCache>;
  static tandrel::async::Future<void> writeSecretEntry(std::shared_ptr<PendingSecrets> pending,
                                                      std::shared_ptr<SecureStorage> keyring, std::string entry,
                                                      SSSSCache secret);

  std::shared_ptr<MatrixSdkDatabase> database_;
  std::shared_ptr<Box<JsonMap>> inboundGroupSessionsBox_;
  std::shared_ptr<Box<std::string>> uploadQueueBox_;
  std::shared_ptr<Box<JsonMap>> outboundGroupSessionsBox_;
  std::shared_ptr<Box<JsonMap>> olmSessionsBox_;
  std::shared_ptr<Box<JsonMap>> ssssCacheBox_;
  std::shared_ptr<Box<JsonMap>> deviceKeysListBox_;
  std::shared_ptr<Box<std::string>> seenDeviceIdsBox_;
  std::shared_ptr<Box<std::string>> seenDeviceKeysBox_;
  std::shared_ptr<Box<std::string>> lastSentOlmMessagesBox_;
  std::shared_ptr<Box<JsonMap>> toDeviceQueueBox_;
  std::shared_ptr<PendingSecrets> pendingSecrets_ = std::make_shared<PendingSecrets>();
  // The last id this store gave a queued message.
  std::int64_t lastToDeviceId_ = 0;
};

}  // namespace matrix
