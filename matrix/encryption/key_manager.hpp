#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/room_keys.hpp"
#include "matrix/encryption/doors/encryption_device_keys.hpp"
#include "matrix/encryption/doors/encryption_room_source.hpp"
#include "matrix/encryption/doors/encryption_transport.hpp"
#include "matrix/encryption/inbound_group_session.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/olm_manager.hpp"
#include "matrix/encryption/outbound_group_session.hpp"
#include "matrix/encryption/room_key_request.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/async/stream.hpp"
#include "matrix/src/utils/device_keys_list.hpp"

namespace matrix {
class MatrixSdkDatabase;
}

namespace matrix::encryption {

class SSSS;

// What sharing a room key needs beyond the key manager: who is in the room
// and the Olm-encrypted to-device send.
class RoomKeyDelivery {
 public:
  virtual ~RoomKeyDelivery() = default;

  // Once the client's first sync after its start is done: a session made
  // before would miss the devices that sync brings.
  virtual tandrel::async::Future<void> firstSyncDone() { return tandrel::async::readyFuture(); }
  // The devices of the room's joined and invited members, as known now.
  virtual tandrel::async::Future<std::vector<DeviceKeys>> roomDevices(std::string roomId) = 0;
  // Sends `content` as `type`, Olm-encrypted, to each of the devices that may
  // receive room keys; completes once the first chunk has gone out.
  virtual tandrel::async::Future<void> sendToDevicesEncrypted(std::vector<DeviceKeys> devices,
                                                              std::string type,
                                                              nlohmann::json content) = 0;
};

// A room key was stored (and committed): events of that session may now
// decrypt.
struct StoredRoomKey {
  std::string roomId;
  std::string sessionId;
};

// The Megolm sessions of one account: the inbound ones that decrypt room
// events, and per encrypted room the outbound one this device sends with,
// whose key it shares with the room's devices.
//
// Memory follows the store: a new or changed session is written in a store
// transaction (the running one when there is one) and held once that has
// committed. Work inside that transaction already sees what it wrote, so a
// room key and the message it opens in one sync answer decrypt there; a
// refused answer leaves nothing behind.
//
// The outbound session of a room is used and changed by one operation at a
// time: an encryption, a preparation or a discard waits for the one before.
class KeyManager {
 public:
  struct InboundOptions {
    // The key is an exported one (forwarded, from a backup or a file).
    bool forwarded = false;
    std::map<std::string, std::string> senderClaimedKeys;
    // It came from the online backup: not queued for upload again.
    bool uploaded = false;
    AllowedAtIndex allowedAtIndex;
  };

  // The secret of secret storage that holds the backup's private key.
  static constexpr const char* kBackupKeySecret = "m.megolm_backup.v1";
  // How long a fetched backup version serves restores and key requests.
  static constexpr tandrel::async::Duration kBackupInfoCacheTime = std::chrono::minutes(5);

  KeyManager(EncryptionTransport& transport, const EncryptionRoomSource& rooms,
             std::shared_ptr<MatrixSdkDatabase> database, const OlmManager& olm, SSSS& ssss,
             EncryptionDeviceKeys& deviceKeys);
  ~KeyManager();
  KeyManager(const KeyManager&) = delete;
  KeyManager& operator=(const KeyManager&) = delete;

  // Until one is set no room key can be shared, so nothing is encrypted.
  void setRoomKeyDelivery(RoomKeyDelivery* delivery) { delivery_ = delivery; }
  bool canShareRoomKeys() const { return delivery_ != nullptr; }

  EncryptionStorage& storage() { return storage_; }

  // --- Inbound sessions ---

  // Adds a session unless one as good is held (a lower first index wins,
  // then a shorter forwarding chain, then the one held first). A key whose
  // session id is not the key's own is refused.
  tandrel::async::Future<void> setInboundGroupSession(std::string roomId, std::string sessionId,
                                                      std::string senderKey, nlohmann::json content,
                                                      InboundOptions options);
  // From memory only; what the running store transaction stored is seen by
  // work that is part of it.
  std::shared_ptr<SessionKey> getInboundGroupSession(const std::string& roomId,
                                                     const std::string& sessionId) const;
  // From memory or the store; none when there is no usable session of this
  // room.
  tandrel::async::Future<std::shared_ptr<SessionKey>> loadInboundGroupSession(std::string roomId,
                                                                             std::string sessionId);
  // Whether the session id names a session of another room, held or stored
  // (as far as loading has seen).
  bool isSessionOfAnotherRoom(const std::string& roomId, const std::string& sessionId) const;
  // Writes the session's replay records, detached from the caller.
  void persistIndexes(const std::shared_ptr<SessionKey>& session) const;
  // Every stored session, once committed.
  tandrel::async::Stream<StoredRoomKey> sessionStored() const { return held_->sessionStored.stream(); }

  // --- To-device messages ---

  // An m.room_key stores its session (awaited, in the running transaction);
  // an m.forwarded_room_key answers one of this device's requests; an
  // m.room_key_request is answered, or handed to the application. Other
  // types are ignored.
  tandrel::async::Future<void> handleToDeviceEvent(ToDeviceEvent event);
  // The received requests the checks leave to the application.
  tandrel::async::Stream<std::shared_ptr<RoomKeyRequest>> roomKeyRequests() const {
    return roomKeyRequests_.stream();
  }
  // Answers a received request (RoomKeyRequest::forwardKey).
  tandrel::async::Future<void> forwardKey(std::shared_ptr<KeyManagerKeyShareRequest> request,
                                          std::optional<std::uint32_t> index);

  // --- Requests ---

  // Asks for a missing session: the online backup, when this device holds
  // its key, and unless that brought it or `onlineKeyBackupOnly`, the
  // devices of the room's members with an m.room_key_request. Never fails.
  tandrel::async::Future<void> request(std::string roomId, std::string sessionId, std::string senderKey,
                                       bool onlineKeyBackupOnly);
  // The same, once per room and session while this key manager lives; not
  // awaited unless asked, so it outlives its caller's transaction.
  tandrel::async::Future<void> maybeAutoRequest(std::string roomId, std::string sessionId, std::string senderKey,
                                                bool onlineKeyBackupOnly = true, bool awaitRequest = false);

  // --- Online key backup ---
  // Everything here needs the backup's private key in this device's secret
  // cache, and a current backup version of the one known algorithm whose
  // public key is that key's; otherwise nothing is uploaded or restored,
  // and that is no error.

  // Whether secret storage holds the backup key.
  bool enabled() const;
  // Whether this device has the backup key cached.
  tandrel::async::Future<bool> isCached();
  // The current backup version; with `useCache`, one fetched within the last
  // five minutes. Fetch failures reach the caller.
  tandrel::async::Future<GetRoomKeysVersionCurrentResponse> getRoomKeysBackupInfo(bool useCache = true);
  // Whether `privateKey` (base64, padded or not) is the key of the current
  // backup version, fetched afresh: the check a received backup key must
  // pass. False on any failure.
  tandrel::async::Future<bool> isBackupKeyValid(std::string privateKey);
  // Restore one session, or every session of the current version. Failures
  // to fetch (M_NOT_FOUND for a session the backup lacks) reach the caller;
  // a session that cannot be decrypted is logged and skipped.
  tandrel::async::Future<void> loadSingleKey(std::string roomId, std::string sessionId);
  tandrel::async::Future<void> loadAllKeys();
  // Imports the sessions of a backup payload, one after the other; none of
  // them is queued for upload again.
  tandrel::async::Future<void> loadFromResponse(RoomKeys keys);
  // Uploads one batch of the sessions waiting for the backup; one upload
  // runs at a time, and a call that does not skip waits for the one running.
  // Never fails: a failure is logged and the batch stays waiting. A session
  // leaves the queue only once the server has taken it, and only when the
  // stored session is still the one that went up.
  tandrel::async::Future<void> uploadInboundGroupSessions(bool skipIfInProgress = false);
  // From now on every processed sync answer starts an upload that skips
  // when one runs (the encryption of the account's own device asks for it).
  void startAutoUploadKeys() { autoUploadKeys_ = true; }
  bool autoUploadsKeys() const { return autoUploadKeys_; }

  // --- Outbound sessions ---

  // The room's session in memory, or none.
  const OutboundGroupSession* getOutboundGroupSession(const std::string& roomId) const;
  struct GroupMessage {
    std::string sessionId;
    std::string ciphertext;
  };
  // Encrypts with the room's session, after the rotation check and the
  // sharing with devices that joined; creates (and shares) a session when
  // none is usable. The advanced session is held once it is stored, so a
  // caller stopped at any point leaves the session as it was or as stored.
  tandrel::async::Future<GroupMessage> encryptGroupMessage(std::string roomId, std::string plaintext);
  // Makes sure the room has a usable session, without sharing with devices
  // that joined.
  tandrel::async::Future<void> prepareOutboundGroupSession(std::string roomId);
  // Forgets and deletes the room's session: the next message starts another.
  tandrel::async::Future<void> discardOutboundGroupSession(std::string roomId);
  // Forgets the sessions in memory; the rows stay.
  void clearOutboundGroupSessions();

 private:
  class RoomTurn;
  struct RoomLock;

  const std::string& legacyKeyText() const;
  bool inTransaction() const;
  tandrel::async::Future<std::unique_ptr<RoomTurn>> takeTurn(std::string roomId);

  // The outbound steps; the caller holds the room's turn.
  tandrel::async::Future<void> loadOutboundGroupSession(std::string roomId);
  tandrel::async::Future<void> storeOutboundGroupSession(std::string roomId, OutboundGroupSession session);
  tandrel::async::Future<void> createOutboundGroupSession(std::string roomId);
  // True when no usable session is left.
  tandrel::async::Future<bool> clearOrUseOutboundGroupSession(std::string roomId, bool wipe, bool use);
  tandrel::async::Future<void> wipeOutboundGroupSession(std::string roomId);
  DeviceMap deviceMap(const std::vector<DeviceKeys>& devices) const;

  tandrel::async::Future<void> handleRoomKey(ToDeviceEvent event);
  tandrel::async::Future<void> handleForwardedRoomKey(ToDeviceEvent event);
  tandrel::async::Future<void> handleRoomKeyRequest(ToDeviceEvent event);

  // Asks the backup first, when this device can read it: whether that gave
  // a session it lacked, or one that opens the session from its start.
  tandrel::async::Future<bool> restoredFromBackup(std::string roomId, std::string sessionId);
  // The backup key came from another device: every automatic request is
  // forgotten, and the rooms whose last event still waits for its session
  // ask again.
  void backupKeyCached();
  // The backup's decryption when the cached key belongs to `info`; none
  // otherwise.
  std::optional<olm::PkDecryption> backupDecryption(const GetRoomKeysVersionCurrentResponse& info,
                                                    const std::string& privateKey) const;
  // One upload, whose mark it clears when it ends.
  tandrel::async::Future<void> runUpload(std::uint64_t id);
  tandrel::async::Future<void> uploadBatch();
  bool deviceVerified(const std::string& curve25519Key) const;

  using Sessions = std::map<std::string, std::map<std::string, std::shared_ptr<SessionKey>>>;

  EncryptionTransport& transport_;
  const EncryptionRoomSource& rooms_;
  std::shared_ptr<MatrixSdkDatabase> database_;
  const OlmManager& olm_;
  EncryptionStorage storage_;
  RoomKeyDelivery* delivery_ = nullptr;

  // Shared with commit hooks, which may run after this object has gone.
  struct Held {
    Sessions inbound;
    // Written by the running transaction, not committed yet.
    Sessions staged;
    std::map<std::string, OutboundGroupSession> outbound;
    tandrel::async::StreamController<StoredRoomKey> sessionStored;
    // Sessions whose replay records wait to be written.
    std::set<std::string> indexWrites;
  };
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  std::set<std::string> loadedOutbound_;
  // (room id, session id) whose stored row belongs to another room.
  std::set<std::pair<std::string, std::string>> foreignSessions_;
  std::map<std::string, std::shared_ptr<RoomLock>> locks_;
  mutable std::string legacyKeyText_;

  SSSS& ssss_;
  EncryptionDeviceKeys& deviceKeys_;
  struct CachedBackupInfo {
    GetRoomKeysVersionCurrentResponse info;
    tandrel::async::TimePoint fetched;
  };
  std::optional<CachedBackupInfo> backupInfo_;
  struct RunningUpload {
    std::uint64_t id = 0;
    tandrel::async::SharedFuture<void> done;
  };
  std::optional<RunningUpload> backupUpload_;
  std::uint64_t backupUploads_ = 0;
  bool autoUploadKeys_ = false;
  std::map<std::string, std::shared_ptr<KeyManagerKeyShareRequest>> outgoingRequests_;
  std::map<std::string, std::shared_ptr<KeyManagerKeyShareRequest>> incomingRequests_;
  std::map<std::string, tandrel::async::SharedFuture<void>> autoRequests_;
  tandrel::async::StreamController<std::shared_ptr<RoomKeyRequest>> roomKeyRequests_;
  // What a RoomKeyRequest reaches this object through; gone with it.
  std::shared_ptr<KeyManager*> handle_ = std::make_shared<KeyManager*>(this);
  // Last: ends the detached work before what it uses.
  std::unique_ptr<tandrel::async::CancellationScope> scope_;
};

}  // namespace matrix::encryption
