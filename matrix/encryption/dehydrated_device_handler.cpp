/*
 * Collects the room keys sent to a device kept on the server, then replaces that device with a new
 * one. dehydratedDeviceSetup is the guarded entry and turns exceptions into a warning;
 * uploadNewDehydratedDevice, called directly, lets them through. In between, rehydrate checks the
 * device against the own device list, opens it in a TemporaryEncryption, decrypts its events page
 * by page and stores the room keys through the account. The temporary encryption reaches the
 * account only through two wrappers that refuse or drop what it must not do.
 */
#include "matrix/encryption/dehydrated_device_handler.hpp"

#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/sqlite_database.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

namespace {

// A value that is no object, a missing key and a non-string all give none, so callers need no
// shape checks of their own.
std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The account's network as the dehydrated device may use it: it reads the
// same keys and stores itself on the server, but never sends, claims or
// uploads as a device (the access token is the real device's).
class DehydratedDeviceTransport final : public EncryptionTransport {
 public:
  DehydratedDeviceTransport(EncryptionTransport& account, std::string deviceId)
      : account_(account), deviceId_(std::move(deviceId)) {}

  std::string userId() const override { return account_.userId(); }
  std::string deviceId() const override { return deviceId_; }
  bool hasAccessToken() const override { return account_.hasAccessToken(); }
  std::string newTransactionId() override { return account_.newTransactionId(); }
  // There is no co_await in the refusing methods, so they throw at the call itself and not through
  // the future.
  Future<std::map<std::string, std::int64_t>> uploadKeys(std::optional<MatrixDeviceKeys>,
                                                         std::optional<nlohmann::json>,
                                                         std::optional<nlohmann::json>) override {
    throw std::logic_error("A dehydrated device uploads its keys with the device");
  }
  Future<QueryKeysResponse> queryKeys(std::map<std::string, std::vector<std::string>> deviceKeys,
                                      std::optional<std::int64_t> timeoutMs) override {
    return account_.queryKeys(std::move(deviceKeys), timeoutMs);
  }
  Future<ClaimKeysResponse> claimKeys(std::map<std::string, std::map<std::string, std::string>>) override {
    throw std::logic_error("A dehydrated device claims no keys");
  }
  Future<void> sendToDevice(std::string, std::string, JsonByUserAndDevice) override {
    throw std::logic_error("A dehydrated device sends nothing");
  }
  Future<std::string> uploadDehydratedDevice(std::string deviceId, nlohmann::json deviceData,
                                             MatrixDeviceKeys deviceKeys, nlohmann::json oneTimeKeys,
                                             nlohmann::json fallbackKeys) override {
    return account_.uploadDehydratedDevice(std::move(deviceId), std::move(deviceData), std::move(deviceKeys),
                                           std::move(oneTimeKeys), std::move(fallbackKeys));
  }

 private:
  EncryptionTransport& account_;
  std::string deviceId_;
};

// The account's device lists, read only: what the dehydrated device would
// note on them (when a device was last active) stays out of the store.
class DehydratedDeviceKeys final : public EncryptionDeviceKeys {
 public:
  explicit DehydratedDeviceKeys(EncryptionDeviceKeys& account) : account_(account) {}

  const std::map<std::string, DeviceKeysList>& userDeviceKeys() const override {
    return account_.userDeviceKeys();
  }
  // The edit is dropped without being run, yet the future completes normally, so the caller goes
  // on as if it had been stored.
  Future<void> editDeviceKeysList(std::string, std::function<void(DeviceKeysList&)>) override { co_return; }
  void deviceListsChanged(const std::vector<std::string>&, const std::vector<std::string>&) override {}
  void reportEncryptionError(std::exception_ptr error) override { account_.reportEncryptionError(error); }

 private:
  EncryptionDeviceKeys& account_;
};

// An encryption for the dehydrated device on an in-memory store of its
// own; gone, with everything it held, when this is.
struct TemporaryEncryption {
  // Both wrappers hold references into the account's encryption, which must therefore outlive this
  // object.
  TemporaryEncryption(Encryption& account, std::string deviceId)
      : transport(account.transport(), std::move(deviceId)), deviceKeys(account.deviceKeys()) {}

  static Future<std::unique_ptr<TemporaryEncryption>> open(std::shared_ptr<Encryption> account,
                                                           std::string deviceId) {
    // Created on the heap before the encryption is built: that is given the transport and
    // deviceKeys members, whose addresses stay the same when the pointer is handed on.
    auto temporary = std::make_unique<TemporaryEncryption>(*account, std::move(deviceId));
    temporary->store = co_await MatrixSdkDatabase::init("dehydrated device", SqliteDatabase::open(":memory:"));
    temporary->encryption = std::make_shared<Encryption>(temporary->transport, account->rooms(),
                                                         temporary->deviceKeys, temporary->store);
    co_return temporary;
  }

  DehydratedDeviceTransport transport;
  DehydratedDeviceKeys deviceKeys;
  std::shared_ptr<MatrixSdkDatabase> store;
  // Last: ends before what it uses.
  std::shared_ptr<Encryption> encryption;
};

// A dehydration key text, wiped when it goes.
struct KeyText {
  std::string text;
  KeyText() = default;
  explicit KeyText(std::string value) : text(std::move(value)) {}
  // Declaring the moves removes the copies, so the key text is not duplicated by accident.
  KeyText(KeyText&&) = default;
  KeyText& operator=(KeyText&&) = default;
  // A plain memset just before release could be optimised away; OPENSSL_cleanse is not.
  ~KeyText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The shared pointer keeps the encryption alive across the waits; `key` is a reference and must
// stay valid until the future completes.
Future<void> rehydrate(std::shared_ptr<Encryption> encryption, OpenSSSS& key) {
  auto& transport = encryption->transport();
  std::optional<DehydratedDevice> device;
  try {
    device = co_await transport.getDehydratedDevice();
  } catch (const MatrixException& e) {
    // Other server refusals leave `device` empty and lead to a new one. Exceptions of other types
    // are not caught here and end the setup without a replacement.
    if (e.statusCode() == 400) {
      Logs::instance().i("Dehydrated devices unsupported, skipping.");
      co_return;
    }
  }
  // Any other refusal: none is stored, or it cannot be read.
  if (!device) co_return co_await uploadNewDehydratedDevice(encryption, key);

  const auto algorithm = device->deviceData ? textAt(*device->deviceData, "algorithm") : std::nullopt;
  if (algorithm == kOldDehydratedDeviceAlgorithm) co_return co_await uploadNewDehydratedDevice(encryption, key);
  // An unknown or missing algorithm leaves the stored device as it is. Past this line deviceData
  // is present, as the algorithm was read from it.
  if (algorithm != kDehydratedDeviceAlgorithm) co_return;

  const auto& deviceId = device->deviceId;
  // A copy, because the lists may change during the waits before its keys are compared.
  std::optional<DeviceKeys> known;
  const auto& lists = encryption->deviceKeys().userDeviceKeys();
  if (const auto own = lists.find(transport.userId()); own != lists.end()) {
    const auto found = own->second.deviceKeys.find(deviceId);
    if (found != own->second.deviceKeys.end() && found->second.hasValidSignatureChain()) known = found->second;
  }
  if (!known) {
    Logs::instance().w("Dehydrated device " + deviceId + " is unknown or unverified, replacing it");
    co_return co_await uploadNewDehydratedDevice(encryption, key);
  }

  const KeyText keyText(co_await key.getStored(kDehydratedDeviceSecret));
  const auto pickle = textAt(*device->deviceData, "device");
  if (!pickle) {
    Logs::instance().w("Dehydrated device " + deviceId + " is invalid, replacing it");
    co_return co_await uploadNewDehydratedDevice(encryption, key);
  }

  // Declared outside the block so that the keys outlast the temporary encryption, which is gone
  // before the account's store is written.
  std::vector<ToDeviceEvent> roomKeys;
  {
    auto temporary = co_await TemporaryEncryption::open(encryption, deviceId);
    auto& dehydrated = *temporary->encryption;
    co_await dehydrated.initDehydrated(*pickle, deviceId, keyText.text, kDehydratedDeviceAlgorithm);
    // The opened account must have the very keys that the own list publishes under this id;
    // otherwise its events are not read.
    if (dehydrated.identityKey() != known->curve25519Key() || dehydrated.fingerprintKey() != known->ed25519Key()) {
      Logs::instance().w("Invalid dehydrated device " + deviceId + ", replacing it");
      temporary.reset();
      co_return co_await uploadNewDehydratedDevice(encryption, key);
    }
    std::optional<std::string> nextBatch;
    // The first request has no token. If the answers carry "t1", "t2" and "t2" again, the third
    // page is still processed and then the loop stops. A page with no events or an empty list ends
    // it as well.
    for (;;) {
      auto page = co_await transport.getDehydratedDeviceEvents(deviceId, nextBatch);
      if (!page.events) break;
      for (auto& event : *page.events) {
        if (event.type != "m.room.encrypted") continue;
        auto decrypted = co_await dehydrated.decryptToDeviceEvent(std::move(event));
        if (decrypted.type == "m.room_key") roomKeys.push_back(std::move(decrypted));
      }
      if (page.events->empty()) break;
      // Without a new token the next request would start over, for ever.
      if (!page.nextBatch || page.nextBatch == nextBatch) {
        Logs::instance().w("Dehydrated device events came without a next batch, stopping there");
        break;
      }
      nextBatch = std::move(page.nextBatch);
    }
  }

  // All of them or none: the device is used once.
  Logs::instance().i("Storing " + std::to_string(roomKeys.size()) + " room keys of dehydrated device " + deviceId);
  auto stored = encryption->olmDatabase()->transaction([encryption, roomKeys]() -> Future<void> {
    for (const auto& event : roomKeys) co_await encryption->keyManager().handleToDeviceEvent(event);
  });
  co_await std::move(stored);
  co_await encryption->keyManager().uploadInboundGroupSessions(false);
  // Comes last: if storing or backing up the keys throws, this line is not reached and the old
  // device is not replaced in this run.
  co_await uploadNewDehydratedDevice(encryption, key);
}

}  // namespace

std::string newDehydratedDeviceId() {
  static const std::string kLetters = "AaBbCcDdEeFfGgHhIiJjKkLlMmNnOoPpQqRrSsTtUuVvWwXxYyZz1234567890";
  static std::mt19937 random{std::random_device{}()};
  // Both bounds are included, hence the minus one: 52 letters and 10 digits give the indexes 0 to
  // 61.
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string id = "COR";
  for (int i = 0; i < 10; ++i) id += kLetters[pick(random)];
  return id;
}

Future<void> dehydratedDeviceSetup(std::shared_ptr<Encryption> encryption, OpenSSSS& key) {
  try {
    if (!encryption->enabled() || !encryption->crossSigning().enabled()) co_return;
    co_await rehydrate(encryption, key);
  } catch (...) {
    Logs::instance().w("Exception while handling dehydrated devices: " + describeException(std::current_exception()));
  }
}

Future<void> uploadNewDehydratedDevice(std::shared_ptr<Encryption> encryption, OpenSSSS& key) {
  KeyText keyText;
  try {
    // A failed read and an empty secret are treated alike: both lead to a new key.
    keyText.text = co_await key.getStored(kDehydratedDeviceSecret);
  } catch (...) {
    keyText.text.clear();
  }
  if (keyText.text.empty()) {
    Logs::instance().i("Dehydrated device key not found, creating new one.");
    auto bytes = secureRandomBytes(kDehydrationKeyBytes);
    keyText.text = encodeBase64(bytes);
    // Only the encoded text is needed from here on: 128 bytes become 172 characters with padding.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    // Stored before the device is made. If this throws, no device is created under a key that
    // secret storage does not hold.
    co_await key.store(kDehydratedDeviceSecret, keyText.text);
  }
  const auto deviceId = newDehydratedDeviceId();
  {
    auto temporary = co_await TemporaryEncryption::open(encryption, deviceId);
    co_await temporary->encryption->initDehydrated(std::nullopt, deviceId, keyText.text, kDehydratedDeviceAlgorithm);
  }
  const auto userId = encryption->transport().userId();
  // The local list does not yet know the new id. The update reports no failure, so the check below
  // is what notices a missing device.
  co_await encryption->deviceKeys().updateUserDeviceKeys({userId});
  const auto& lists = encryption->deviceKeys().userDeviceKeys();
  const auto own = lists.find(userId);
  const auto found = own == lists.end() ? nullptr : &own->second;
  if (!found || !found->deviceKeys.count(deviceId)) {
    throw std::runtime_error("The new dehydrated device " + deviceId + " is not in the own device list");
  }
  // rehydrate accepts a device only with a valid signature chain; without this signature the next
  // run would replace it unread.
  co_await encryption->crossSigning().sign({&found->deviceKeys.at(deviceId)});
}

}  // namespace matrix::encryption
