#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/matrix_keys.hpp"
#include "matrix/api/generated/model/query_keys_response.hpp"
#include "matrix/api/generated/model/room_keys.hpp"
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix::encryption {

// The network as the encryption reaches it. The client implements it; the
// encryption never sees the client itself, so two devices can be tested in
// memory over a transport of their own.
class EncryptionTransport {
 public:
  using JsonByUserAndDevice = std::map<std::string, std::map<std::string, nlohmann::json>>;

  virtual ~EncryptionTransport() = default;

  // The user and device the encryption acts for.
  virtual std::string userId() const = 0;
  virtual std::string deviceId() const = 0;
  // Whether requests can go out (the client holds an access token).
  virtual bool hasAccessToken() const = 0;
  // A new transaction id in the client's one format.
  virtual std::string newTransactionId() = 0;

  // Gives the server's count of unused one-time keys per algorithm.
  virtual tandrel::async::Future<std::map<std::string, std::int64_t>> uploadKeys(
      std::optional<MatrixDeviceKeys> deviceKeys, std::optional<nlohmann::json> fallbackKeys,
      std::optional<nlohmann::json> oneTimeKeys) = 0;
  // An empty device list asks for all of a user's devices.
  virtual tandrel::async::Future<QueryKeysResponse> queryKeys(
      std::map<std::string, std::vector<std::string>> deviceKeys,
      std::optional<std::int64_t> timeoutMs) = 0;
  // user id -> device id -> key algorithm.
  virtual tandrel::async::Future<ClaimKeysResponse> claimKeys(
      std::map<std::string, std::map<std::string, std::string>> oneTimeKeys) = 0;
  virtual tandrel::async::Future<void> sendToDevice(std::string eventType, std::string txnId,
                                                    JsonByUserAndDevice messages) = 0;
  // Sends a room event through the client's send path, so that it is
  // encrypted in an encrypted room; the server's event id, none when the
  // send failed.
  virtual tandrel::async::Future<std::optional<std::string>> sendRoomEvent(std::string /*roomId*/,
                                                                           std::string /*type*/,
                                                                           nlohmann::json /*content*/) {
    throw std::logic_error("This transport does not send room events");
    co_return std::nullopt;
  }
  // The account's global account data of that type; it reaches
  // EncryptionRoomSource::accountData through sync.
  virtual tandrel::async::Future<void> setAccountData(std::string /*type*/,
                                                      nlohmann::json /*content*/) {
    throw std::logic_error("This transport does not write account data");
    co_return;
  }
  // The account's new cross-signing keys, under interactive authentication:
  // the user is asked whenever the server wants more.
  virtual tandrel::async::Future<void> uploadCrossSigningKeys(
      MatrixCrossSigningKey /*masterKey*/, MatrixCrossSigningKey /*selfSigningKey*/,
      MatrixCrossSigningKey /*userSigningKey*/) {
    throw std::logic_error("This transport does not upload cross-signing keys");
    co_return;
  }
  // user id -> key id (device id or public key) -> signed key object.
  virtual tandrel::async::Future<void> uploadCrossSigningSignatures(
      JsonByUserAndDevice /*signatures*/) {
    throw std::logic_error("This transport does not upload signatures");
    co_return;
  }

  // The account's dehydrated device. Server refusals fail as
  // MatrixException, whose status says why (400: the server has none).
  virtual tandrel::async::Future<DehydratedDevice> getDehydratedDevice() {
    throw std::logic_error("This transport has no dehydrated device");
    co_return DehydratedDevice{};
  }
  // One page of what the device received, after `nextBatch` when given.
  virtual tandrel::async::Future<DehydratedDeviceEvents> getDehydratedDeviceEvents(
      std::string /*deviceId*/, std::optional<std::string> /*nextBatch*/) {
    throw std::logic_error("This transport has no dehydrated device");
    co_return DehydratedDeviceEvents{};
  }
  // Stores a new dehydrated device in place of the old one; the id the
  // server took.
  virtual tandrel::async::Future<std::string> uploadDehydratedDevice(std::string /*deviceId*/,
                                                                     nlohmann::json /*deviceData*/,
                                                                     MatrixDeviceKeys /*deviceKeys*/,
                                                                     nlohmann::json /*oneTimeKeys*/,
                                                                     nlohmann::json /*fallbackKeys*/) {
    throw std::logic_error("This transport has no dehydrated device");
    co_return std::string();
  }

  // The online key backup. Server refusals fail as MatrixException ("M_NOT_FOUND"
  // without a backup or a key).
  virtual tandrel::async::Future<GetRoomKeysVersionCurrentResponse> getRoomKeysVersionCurrent() {
    throw std::logic_error("This transport has no key backup");
    co_return GetRoomKeysVersionCurrentResponse{};
  }
  // The new version.
  virtual tandrel::async::Future<std::string> postRoomKeysVersion(nlohmann::json /*authData*/) {
    throw std::logic_error("This transport has no key backup");
    co_return std::string();
  }
  virtual tandrel::async::Future<RoomKeys> getRoomKeys(std::string /*version*/) {
    throw std::logic_error("This transport has no key backup");
    co_return RoomKeys{};
  }
  virtual tandrel::async::Future<KeyBackupData> getRoomKeyBySessionId(std::string /*roomId*/,
                                                                      std::string /*sessionId*/,
                                                                      std::string /*version*/) {
    throw std::logic_error("This transport has no key backup");
    co_return KeyBackupData{};
  }
  virtual tandrel::async::Future<RoomKeysUpdateResponse> putRoomKeys(std::string /*version*/,
                                                                     RoomKeys /*keys*/) {
    throw std::logic_error("This transport has no key backup");
    co_return RoomKeysUpdateResponse{};
  }
};

}  // namespace matrix::encryption
