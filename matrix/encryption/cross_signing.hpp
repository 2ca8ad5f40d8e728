#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/encryption/doors/encryption_device_keys.hpp"
#include "matrix/encryption/doors/encryption_room_source.hpp"
#include "matrix/encryption/doors/encryption_transport.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/device_keys_list.hpp"

namespace matrix::encryption {

class OlmManager;
class OpenSSSS;
class SSSS;

inline constexpr const char* kMasterSecret = "m.cross_signing.master";
inline constexpr const char* kSelfSigningSecret = "m.cross_signing.self_signing";
inline constexpr const char* kUserSigningSecret = "m.cross_signing.user_signing";

// A key as it is signed and uploaded: a copy of its object that carries only
// the signatures added to it.
struct SimpleSignableKey {
  std::string userId;
  std::optional<std::string> identifier;
  nlohmann::json json;
};

// The account's cross-signing on this device: whether it is set up and
// usable here, signing keys with the right key (the device's own, the
// self-signing or the user-signing key) and uploading the signatures, and
// self-signing the device once secret storage is unlocked. The private keys
// are secrets of secret storage; the public ones are in the device-key lists.
class CrossSigning {
 public:
  CrossSigning(EncryptionTransport& transport, EncryptionDeviceKeys& deviceKeys,
               const EncryptionRoomSource& rooms, SSSS& ssss, const OlmManager& olm);
  CrossSigning(const CrossSigning&) = delete;
  CrossSigning& operator=(const CrossSigning&) = delete;

  // All three private keys are stored secrets.
  bool enabled() const;
  // Enabled, and the self-signing and user-signing keys are cached here.
  tandrel::async::Future<bool> isCached();
  // This device has a valid signature chain up to the own master key.
  bool isSelfSigned() const;
  // Whether `sign` would sign any of them: a master key, or another device
  // of the own user.
  bool signable(const std::vector<const SignableKey*>& keys) const;

  // Signs each key that this account signs and uploads the signatures in
  // one request; nothing is sent when none was signed. The keys are copied
  // at the call: the lists may change while it waits.
  tandrel::async::Future<void> sign(const std::vector<const SignableKey*>& keys);

  struct SelfSign {
    std::optional<std::string> keyOrPassphrase;
    // Already unlocked; without it secret storage is unlocked with the text.
    OpenSSSS* openSsss = nullptr;
  };
  // Checks the stored master key against the published one, marks that
  // verified and signs it with this device, and this device with the
  // self-signing key.
  tandrel::async::Future<void> selfSign(SelfSign how);

  // The signature upload's body, merged as the server takes it.
  static EncryptionTransport::JsonByUserAndDevice uploadBody(const std::vector<SimpleSignableKey>& signedKeys);

 private:
  struct KeyToSign {
    std::string userId;
    std::optional<std::string> identifier;
    bool isDevice = false;
    bool isMaster = false;
    nlohmann::json json;
  };
  static KeyToSign copyForSigning(const SignableKey& key);
  tandrel::async::Future<void> signCopies(std::vector<KeyToSign> keys);
  const DeviceKeysList* ownList() const;
  // Whether the private key is that of the own published key of the usage.
  bool publishes(const char* usage, const std::string& privateKey) const;

  EncryptionTransport& transport_;
  EncryptionDeviceKeys& deviceKeys_;
  const EncryptionRoomSource& rooms_;
  SSSS& ssss_;
  const OlmManager& olm_;
};

}  // namespace matrix::encryption
