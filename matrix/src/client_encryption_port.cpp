/*
 * Gives encryption code its access to the client: requests to the server, and the rooms, account
 * data and device keys the client holds. Requests are mostly forwarded with their arguments moved
 * along, while lookups read the client's current state and mostly hand out copies. An unknown room
 * gives an empty result in lookups, but an error when sending an event. The port only refers to
 * the client, which must outlive it. Account data and device keys may still be loading, so callers
 * await accountDataLoaded or deviceKeysLoaded before relying on them.
 */
#include "matrix/src/client_encryption_port.hpp"

#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device_matrix_api.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/uia_request.hpp"

namespace matrix {

using tandrel::async::Future;

// Empty while no user is set, and deviceId likewise, so callers must be ready for an empty id.
std::string ClientEncryptionPort::userId() const { return client_.userID.value_or(""); }

std::string ClientEncryptionPort::deviceId() const { return client_.deviceID.value_or(""); }

bool ClientEncryptionPort::hasAccessToken() const { return client_.isLogged(); }

std::string ClientEncryptionPort::newTransactionId() {
  return client_.generateUniqueTransactionId();
}

Future<std::map<std::string, std::int64_t>> ClientEncryptionPort::uploadKeys(
    std::optional<MatrixDeviceKeys> deviceKeys, std::optional<nlohmann::json> fallbackKeys,
    std::optional<nlohmann::json> oneTimeKeys) {
  return client_.uploadKeys(std::move(deviceKeys), std::move(fallbackKeys),
                            std::move(oneTimeKeys));
}

Future<QueryKeysResponse> ClientEncryptionPort::queryKeys(
    std::map<std::string, std::vector<std::string>> deviceKeys,
    std::optional<std::int64_t> timeoutMs) {
  return client_.queryKeys(std::move(deviceKeys), timeoutMs);
}

Future<ClaimKeysResponse> ClientEncryptionPort::claimKeys(
    std::map<std::string, std::map<std::string, std::string>> oneTimeKeys) {
  return client_.claimKeys(std::move(oneTimeKeys));
}

Future<void> ClientEncryptionPort::sendToDevice(std::string eventType, std::string txnId,
                                                JsonByUserAndDevice messages) {
  return client_.sendToDevice(std::move(eventType), std::move(txnId), std::move(messages));
}

// Account data belongs to a user, so the own id is filled in here.
Future<void> ClientEncryptionPort::setAccountData(std::string type, nlohmann::json content) {
  return client_.setAccountData(client_.userID.value_or(""), std::move(type), std::move(content));
}

Future<void> ClientEncryptionPort::uploadCrossSigningKeys(MatrixCrossSigningKey masterKey,
                                                          MatrixCrossSigningKey selfSigningKey,
                                                          MatrixCrossSigningKey userSigningKey) {
  // The request may have to be repeated with other authentication data, so the lambda keeps the
  // three keys and passes copies; moving them out would leave nothing for a second call. It
  // captures the client and not this port.
  return client_.uiaRequestBackground(
      [&client = client_, masterKey = std::move(masterKey), selfSigningKey = std::move(selfSigningKey),
       userSigningKey = std::move(userSigningKey)](std::shared_ptr<const AuthenticationData> auth) {
        return client.uploadCrossSigningKeys(std::move(auth), masterKey, selfSigningKey, userSigningKey);
      });
}

Future<void> ClientEncryptionPort::uploadCrossSigningSignatures(JsonByUserAndDevice signatures) {
  // Failures per key are the server's business: a signature it refuses
  // simply does not count.
  co_await client_.uploadCrossSigningSignatures(std::move(signatures));
}

Future<GetRoomKeysVersionCurrentResponse> ClientEncryptionPort::getRoomKeysVersionCurrent() {
  return client_.getRoomKeysVersionCurrent();
}

Future<std::string> ClientEncryptionPort::postRoomKeysVersion(nlohmann::json authData) {
  return client_.postRoomKeysVersion(std::move(authData));
}

// Waits for a room the client doesn't know yet, then sends through the room's own sendEvent.
// Throws std::invalid_argument if the room is still unknown after the wait.
Future<std::optional<std::string>> ClientEncryptionPort::sendRoomEvent(std::string roomId, std::string type,
                                                                      nlohmann::json content) {
  auto room = client_.getRoomById(roomId);
  // A direct chat just created reaches the room list with the next sync.
  if (!room) co_await client_.waitForRoomInSync(roomId);
  // Looked up again because the first result stays null even when the sync has since brought the
  // room.
  room = client_.getRoomById(roomId);
  if (!room) throw std::invalid_argument("Unknown room " + roomId);
  Room::SendEventOptions options;
  options.type = std::move(type);
  co_return co_await room->sendEvent(std::move(content), std::move(options));
}

// The matrix:: prefix is needed here and in the two methods below: inside the class the plain name
// finds the member itself, not the free function.
Future<DehydratedDevice> ClientEncryptionPort::getDehydratedDevice() { return matrix::getDehydratedDevice(client_); }

Future<DehydratedDeviceEvents> ClientEncryptionPort::getDehydratedDeviceEvents(std::string deviceId,
                                                                             std::optional<std::string> nextBatch) {
  return matrix::getDehydratedDeviceEvents(client_, std::move(deviceId), std::move(nextBatch));
}

Future<std::string> ClientEncryptionPort::uploadDehydratedDevice(std::string deviceId, nlohmann::json deviceData,
                                                                 MatrixDeviceKeys deviceKeys,
                                                                 nlohmann::json oneTimeKeys,
                                                                 nlohmann::json fallbackKeys) {
  return matrix::uploadDehydratedDevice(client_, std::move(deviceId), std::move(deviceData), std::move(deviceKeys),
                                        std::move(oneTimeKeys), std::move(fallbackKeys));
}

Future<RoomKeys> ClientEncryptionPort::getRoomKeys(std::string version) {
  return client_.getRoomKeys(std::move(version));
}

Future<KeyBackupData> ClientEncryptionPort::getRoomKeyBySessionId(std::string roomId, std::string sessionId,
                                                                  std::string version) {
  return client_.getRoomKeyBySessionId(std::move(roomId), std::move(sessionId), std::move(version));
}

Future<RoomKeysUpdateResponse> ClientEncryptionPort::putRoomKeys(std::string version, RoomKeys keys) {
  return client_.putRoomKeys(std::move(version), std::move(keys));
}

// A room the client doesn't know gives nullopt, not an error.
std::optional<std::string> ClientEncryptionPort::encryptionAlgorithm(
    const std::string& roomId) const {
  const auto room = client_.getRoomById(roomId);
  return room ? room->encryptionAlgorithm() : std::nullopt;
}

// Lists encrypted rooms of any membership, while Client::_getUserIdsInEncryptedRooms looks only at
// joined ones.
std::vector<std::string> ClientEncryptionPort::encryptedRoomIds() const {
  std::vector<std::string> ids;
  for (const auto& room : client_.rooms) {
    if (room->encrypted()) ids.push_back(room->id);
  }
  return ids;
}

// Answers at once from what the room has at hand; requestMemberIds is the variant that can wait
// for a fetch.
std::vector<std::string> ClientEncryptionPort::memberIds(const std::string& roomId,
                                                         bool withInvited) const {
  std::vector<std::string> ids;
  const auto room = client_.getRoomById(roomId);
  if (!room) return ids;
  std::vector<Membership> wanted{Membership::join};
  if (withInvited) wanted.push_back(Membership::invite);
  for (const auto& user : room->getParticipants(wanted)) ids.push_back(user.id());
  return ids;
}

// Returns nullopt both for an unknown room and for a state event the room doesn't have; otherwise
// a copy of the content.
std::optional<nlohmann::json> ClientEncryptionPort::stateContent(const std::string& roomId,
                                                                 const std::string& type,
                                                                 const std::string& stateKey) const {
  const auto room = client_.getRoomById(roomId);
  if (!room) return std::nullopt;
  const auto event = room->getState(type, stateKey);
  return event ? std::optional(event->content) : std::nullopt;
}

std::optional<ClientEncryptionPort::LastEvent> ClientEncryptionPort::lastEvent(
    const std::string& roomId) const {
  const auto room = client_.getRoomById(roomId);
  if (!room || !room->lastEvent) return std::nullopt;
  return LastEvent{room->lastEvent->type, room->lastEvent->content};
}

// The content is copied, so a later sync doesn't change what the caller holds.
std::optional<nlohmann::json> ClientEncryptionPort::accountData(const std::string& type) const {
  const auto found = client_.accountData.find(type);
  if (found == client_.accountData.end()) return std::nullopt;
  return found->second.content;
}

std::vector<std::string> ClientEncryptionPort::accountDataTypes() const {
  std::vector<std::string> types;
  for (const auto& [type, event] : client_.accountData) types.push_back(type);
  return types;
}

// The client fires it after the answer's commit, once its account data
// holds the event.
tandrel::async::Stream<std::string> ClientEncryptionPort::accountDataChanges() const {
  // Only the type is passed on; a listener reads the content through accountData().
  return client_.accountDataStream.stream().map([](const BasicEvent& event) { return event.type; });
}

Future<void> ClientEncryptionPort::accountDataLoaded() const {
  // A copy: init may replace the client's while this waits.
  if (auto loaded = client_.accountDataLoaded) co_await *loaded;
}

// The caller chooses the memberships. An unknown room gives an empty list, so an empty result
// doesn't prove that a room has no members.
Future<std::vector<std::string>> ClientEncryptionPort::requestMemberIds(std::string roomId,
                                                                       std::vector<Membership> memberships) const {
  std::vector<std::string> ids;
  const auto room = client_.getRoomById(roomId);
  if (!room) co_return ids;
  for (const auto& user : co_await room->requestParticipants(std::move(memberships), true)) ids.push_back(user.id());
  co_return ids;
}

// The client's live map, not a copy. Key updates erase and replace lists in it, so references into
// it must not be kept across a wait.
const std::map<std::string, DeviceKeysList>& ClientEncryptionPort::userDeviceKeys() const {
  return client_.userDeviceKeys;
}

// Await this before the first look at userDeviceKeys(). It returns at once if the client has no
// load to wait for; the local copy keeps the future alive if the client's is replaced.
Future<void> ClientEncryptionPort::deviceKeysLoaded() {
  if (auto loaded = client_.deviceKeysLoaded) co_await *loaded;
}

// The edit works on a staged copy, so userDeviceKeys() shows the change only after the commit.
Future<void> ClientEncryptionPort::editDeviceKeysList(std::string userId,
                                                      std::function<void(DeviceKeysList&)> edit) {
  return client_.editDeviceKeysList(std::move(userId), std::move(edit));
}

// Completes normally even if the query failed, as the client only logs that; check the lists
// afterwards where it matters.
Future<void> ClientEncryptionPort::updateUserDeviceKeys(std::set<std::string> additionalUsers) {
  return client_.updateUserDeviceKeys(std::move(additionalUsers));
}

void ClientEncryptionPort::deviceListsChanged(const std::vector<std::string>& changedWithoutList,
                                              const std::vector<std::string>& left) {
  client_.deviceListsChanged(changedWithoutList, left);
}

// Hands the error to the listeners of the client's stream instead of throwing it.
void ClientEncryptionPort::reportEncryptionError(std::exception_ptr error) {
  client_.encryptionErrorStream.add(SdkError{std::move(error)});
}

Future<void> ClientEncryptionPort::firstSyncDone() {
  if (!client_.firstSyncDone) co_return;
  // Copied before waiting, as the client's own future may be replaced meanwhile.
  const auto done = *client_.firstSyncDone;
  co_await done;
}

// No known room means no devices, so a caller that encrypts for the result would encrypt for
// nobody.
Future<std::vector<DeviceKeys>> ClientEncryptionPort::roomDevices(std::string roomId) {
  const auto room = client_.getRoomById(roomId);
  if (!room) co_return std::vector<DeviceKeys>{};
  co_return co_await room->getUserDeviceKeys();
}

// Room keys take the client's chunked path, which needs no type since it serves this one alone.
// Other types are sent to all given devices in one call.
Future<void> ClientEncryptionPort::sendToDevicesEncrypted(std::vector<DeviceKeys> devices, std::string type,
                                                          nlohmann::json content) {
  if (type == "m.room_key") return client_.sendToDeviceEncryptedChunked(std::move(devices), std::move(content));
  // The closure owns the device list, which therefore outlives this method's arguments while the
  // send is awaited. It is mutable so that type and content can be moved out.
  return client_.scope().run([this, devices = std::move(devices), type = std::move(type),
                              content = std::move(content)]() mutable -> Future<void> {
    co_await client_.sendToDeviceEncrypted(devices, std::move(type), std::move(content));
  });
}

}  // namespace matrix
