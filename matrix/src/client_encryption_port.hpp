/*
 * Adapts one Client to the four interfaces the encryption code calls, so that code depends on
 * those interfaces and not on Client itself. Plain lookups answer at once, while work that may
 * have to wait comes back as a Future or, for account data changes, a Stream. The port has no
 * state besides its reference to the client, so two ports on one client would see the same data.
 * Every method apart from the constructor is an override, so a signature that drifts from its
 * interface fails to compile.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "matrix/encryption/doors/encryption_device_keys.hpp"
#include "matrix/encryption/doors/encryption_room_source.hpp"
#include "matrix/encryption/doors/encryption_transport.hpp"
#include "matrix/encryption/key_manager.hpp"

namespace matrix {

// The forward declaration is enough here because the port holds only a reference. Code that calls
// into the client needs the full class from client.hpp.
class Client;

// The client as the encryption reaches it: its network calls and its rooms'
// committed state, read only. The client owns it and outlives it.
class ClientEncryptionPort : public encryption::EncryptionTransport,
                             public encryption::EncryptionRoomSource,
                             public encryption::EncryptionDeviceKeys,
                             public encryption::RoomKeyDelivery {
 public:
  // Only binds the reference and calls nothing on the client, so the port can be built while the
  // client is still under construction.
  explicit ClientEncryptionPort(Client& client) : client_(client) {}

  std::string userId() const override;
  std::string deviceId() const override;
  bool hasAccessToken() const override;
  std::string newTransactionId() override;
  // The asynchronous calls take strings, maps and JSON by value. A coroutine then owns its copies
  // across each suspension, where a reference could dangle once the caller's temporary is gone.
  tandrel::async::Future<std::map<std::string, std::int64_t>> uploadKeys(
      std::optional<MatrixDeviceKeys> deviceKeys, std::optional<nlohmann::json> fallbackKeys,
      std::optional<nlohmann::json> oneTimeKeys) override;
  tandrel::async::Future<QueryKeysResponse> queryKeys(
      std::map<std::string, std::vector<std::string>> deviceKeys,
      std::optional<std::int64_t> timeoutMs) override;
  tandrel::async::Future<ClaimKeysResponse> claimKeys(
      std::map<std::string, std::map<std::string, std::string>> oneTimeKeys) override;
  tandrel::async::Future<void> sendToDevice(std::string eventType, std::string txnId,
                                            JsonByUserAndDevice messages) override;
  tandrel::async::Future<void> setAccountData(std::string type, nlohmann::json content) override;
  tandrel::async::Future<void> uploadCrossSigningKeys(MatrixCrossSigningKey masterKey,
                                                      MatrixCrossSigningKey selfSigningKey,
                                                      MatrixCrossSigningKey userSigningKey) override;
  tandrel::async::Future<void> uploadCrossSigningSignatures(JsonByUserAndDevice signatures) override;
  tandrel::async::Future<GetRoomKeysVersionCurrentResponse> getRoomKeysVersionCurrent() override;
  tandrel::async::Future<std::string> postRoomKeysVersion(nlohmann::json authData) override;
  // The result is optional, so a caller has to handle a send that completes without a string as
  // well as one that fails.
  tandrel::async::Future<std::optional<std::string>> sendRoomEvent(std::string roomId, std::string type,
                                                                   nlohmann::json content) override;
  tandrel::async::Future<DehydratedDevice> getDehydratedDevice() override;
  tandrel::async::Future<DehydratedDeviceEvents> getDehydratedDeviceEvents(
      std::string deviceId, std::optional<std::string> nextBatch) override;
  tandrel::async::Future<std::string> uploadDehydratedDevice(std::string deviceId, nlohmann::json deviceData,
                                                             MatrixDeviceKeys deviceKeys,
                                                             nlohmann::json oneTimeKeys,
                                                             nlohmann::json fallbackKeys) override;
  tandrel::async::Future<RoomKeys> getRoomKeys(std::string version) override;
  tandrel::async::Future<KeyBackupData> getRoomKeyBySessionId(std::string roomId, std::string sessionId,
                                                              std::string version) override;
  tandrel::async::Future<RoomKeysUpdateResponse> putRoomKeys(std::string version, RoomKeys keys) override;

  // These lookups take const references because they finish before they return. The asynchronous
  // requestMemberIds below takes its arguments by value instead.
  std::optional<std::string> encryptionAlgorithm(const std::string& roomId) const override;
  std::vector<std::string> encryptedRoomIds() const override;
  std::vector<std::string> memberIds(const std::string& roomId, bool withInvited) const override;
  std::optional<nlohmann::json> stateContent(const std::string& roomId, const std::string& type,
                                             const std::string& stateKey) const override;
  std::optional<LastEvent> lastEvent(const std::string& roomId) const override;
  std::optional<nlohmann::json> accountData(const std::string& type) const override;
  std::vector<std::string> accountDataTypes() const override;
  tandrel::async::Stream<std::string> accountDataChanges() const override;
  tandrel::async::Future<void> accountDataLoaded() const override;
  tandrel::async::Future<std::vector<std::string>> requestMemberIds(
      std::string roomId, std::vector<Membership> memberships) const override;

  // Hands out a const reference, not a copy. Callers read through it and change a list through
  // editDeviceKeysList, whose callback receives the mutable list.
  const std::map<std::string, DeviceKeysList>& userDeviceKeys() const override;
  tandrel::async::Future<void> deviceKeysLoaded() override;
  tandrel::async::Future<void> editDeviceKeysList(std::string userId,
                                                  std::function<void(DeviceKeysList&)> edit) override;
  tandrel::async::Future<void> updateUserDeviceKeys(std::set<std::string> additionalUsers) override;
  void deviceListsChanged(const std::vector<std::string>& changedWithoutList,
                          const std::vector<std::string>& left) override;
  // Takes an exception_ptr, so an error caught in one place can be passed on with its original
  // type and without being thrown again.
  void reportEncryptionError(std::exception_ptr error) override;

  tandrel::async::Future<void> firstSyncDone() override;
  tandrel::async::Future<std::vector<DeviceKeys>> roomDevices(std::string roomId) override;
  // Room keys go out in chunks, most recently active devices first.
  tandrel::async::Future<void> sendToDevicesEncrypted(std::vector<DeviceKeys> devices, std::string type,
                                                      nlohmann::json content) override;

 private:
  // A const method of the port can still reach non-const members of the client, since const does
  // not extend through a reference. The reference also makes the port non-assignable.
  Client& client_;
};

}  // namespace matrix
