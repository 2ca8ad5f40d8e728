/*
 * Picks the private key that may sign a given public key, makes the signature and uploads it.
 * Public keys come from the own entry of the device-key lists, private ones from the secret
 * storage cache. `sign` copies its input, signCopies signs the copies one after another, and
 * uploadBody merges them into one request. `selfSign` first reads the master key from unlocked
 * secret storage, checks it against the published one and marks that verified, then calls `sign`.
 * The lists can change during a co_await, so they are looked up again after it.
 */
#include "matrix/encryption/cross_signing.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/olm_manager.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/encryption/utils/json_signing.hpp"

namespace matrix::encryption {

using nlohmann::json;
using tandrel::async::Future;

CrossSigning::CrossSigning(EncryptionTransport& transport, EncryptionDeviceKeys& deviceKeys,
                           const EncryptionRoomSource& rooms, SSSS& ssss, const OlmManager& olm)
    : transport_(transport), deviceKeys_(deviceKeys), rooms_(rooms), ssss_(ssss), olm_(olm) {
  // A shared private key must be the one the account publishes.
  for (const auto& [secret, usage] : {std::pair{kSelfSigningSecret, "self_signing"}, std::pair{kUserSigningSecret, "user_signing"}}) {
    // The validator keeps `this`, so it must not run after this object is gone. The master key
    // gets none here; selfSign compares that one itself.
    ssss_.setValidator(secret, [this, usage](std::string privateKey) -> Future<bool> {
      co_return publishes(usage, privateKey);
    });
  }
}

bool CrossSigning::publishes(const char* usage, const std::string& privateKey) const {
  try {
    const auto* own = ownList();
    const auto* key = own ? own->getCrossSigningKey(usage) : nullptr;
    return key && key->ed25519Key() == olm::PkSigning::fromPrivateKey(privateKey).publicKey();
  } catch (...) {
    // Text that cannot be turned into a key counts as a mismatch, so the validator answers false
    // rather than failing.
    return false;
  }
}

const DeviceKeysList* CrossSigning::ownList() const {
  const auto& lists = deviceKeys_.userDeviceKeys();
  // The pointer leads into the map itself: use it at once and look it up again after a wait. It is
  // null when the own user has no list yet.
  const auto found = lists.find(transport_.userId());
  return found == lists.end() ? nullptr : &found->second;
}

bool CrossSigning::enabled() const {
  return ssss_.isSecret(kSelfSigningSecret) && ssss_.isSecret(kUserSigningSecret) &&
         ssss_.isSecret(kMasterSecret);
}

// The master key is not asked for, because `sign` works with the other two alone.
Future<bool> CrossSigning::isCached() {
  co_await rooms_.accountDataLoaded();
  if (!enabled()) co_return false;
  if (!co_await ssss_.getCached(kSelfSigningSecret)) co_return false;
  co_return (co_await ssss_.getCached(kUserSigningSecret)).has_value();
}

bool CrossSigning::isSelfSigned() const {
  const auto* own = ownList();
  if (!own) return false;
  const auto device = own->deviceKeys.find(transport_.deviceId());
  return device != own->deviceKeys.end() && device->second.hasValidSignatureChain(true, nullptr, true);
}

// Judges by the kind of key only. A true answer does not promise an upload, since signCopies skips
// a key whose private counterpart is not cached. This device itself does not count here, although
// `sign` accepts it and selfSign relies on that.
bool CrossSigning::signable(const std::vector<const SignableKey*>& keys) const {
  for (const auto* key : keys) {
    if (const auto* crossSigning = dynamic_cast<const CrossSigningKey*>(key)) {
      if (crossSigning->hasUsage("master")) return true;
    } else if (key->userId == transport_.userId() && key->identifier() != transport_.deviceId()) {
      return true;
    }
  }
  return false;
}

CrossSigning::KeyToSign CrossSigning::copyForSigning(const SignableKey& key) {
  KeyToSign copy{key.userId, key.identifier(), false, false, key.toJson()};
  // A cross-signing key without the master usage keeps both flags false, and signCopies then
  // passes over it.
  if (const auto* crossSigning = dynamic_cast<const CrossSigningKey*>(&key)) {
    copy.isMaster = crossSigning->hasUsage("master");
  } else {
    copy.isDevice = true;
  }
  // The clone carries only the signatures added to it.
  copy.json["signatures"] = json::object();
  return copy;
}

// Not a coroutine, so the copies exist before it returns and the pointers need to live only for
// the call. They must not be null.
Future<void> CrossSigning::sign(const std::vector<const SignableKey*>& keys) {
  std::vector<KeyToSign> copies;
  copies.reserve(keys.size());
  for (const auto* key : keys) copies.push_back(copyForSigning(*key));
  return signCopies(std::move(copies));
}

Future<void> CrossSigning::signCopies(std::vector<KeyToSign> keys) {
  const auto userId = transport_.userId();
  if (!ownList()) throw std::runtime_error("[sign] keys are not in cache but sign was called");

  // Each private key is read from the cache at most once per call.
  std::optional<std::string> selfSigningKey;
  std::optional<std::string> userSigningKey;
  const auto cached = [this](std::optional<std::string>& held, const char* type) -> Future<std::string> {
    // An absent secret is held as empty text, so a miss is remembered too and the cache is not
    // asked again.
    if (!held) held = (co_await ssss_.getCached(type)).value_or("");
    co_return *held;
  };
  std::vector<SimpleSignableKey> signedKeys;
  for (auto& key : keys) {
    // The lists may have changed while the cache was read.
    const auto* own = ownList();
    if (!own) throw std::runtime_error("[sign] keys are not in cache but sign was called");
    std::string signerIdentifier;
    std::string signature;
    const auto text = signingText(key.json);
    // Must be tested first: the own master key also fits the next branch, which would sign it with
    // the self-signing key instead of this device's.
    if (key.userId == userId && key.isMaster) {
      if (!own->deviceKeys.count(transport_.deviceId())) throw std::runtime_error("Own device keys not found");
      signerIdentifier = transport_.deviceId();
      const auto signedByDevice = olm_.signJson(key.json);
      signature = signedByDevice.at("signatures").at(userId).at("ed25519:" + signerIdentifier).get<std::string>();
    } else if (key.isDevice || key.isMaster) {
      // An own device by the self-signing key, another user's master key by
      // the user-signing key.
      const bool ownKey = key.userId == userId;
      // Another user's device gets no signature from this account; only that user's master key
      // does.
      if (!ownKey && key.isDevice) continue;
      const auto secret = ownKey ? co_await cached(selfSigningKey, kSelfSigningSecret)
                                 : co_await cached(userSigningKey, kUserSigningSecret);
      // Without the private key this one is left out and the rest go on.
      if (secret.empty()) continue;
      // Looked up again because `own` may have become stale during the cache read above.
      const auto* list = ownList();
      const auto* signer = !list ? nullptr : ownKey ? list->selfSigningKey() : list->userSigningKey();
      if (!signer || !signer->publicKey()) throw std::runtime_error("Own cross-signing key not found");
      signerIdentifier = *signer->publicKey();
      signature = olm::PkSigning::fromPrivateKey(secret).sign(text);
    } else {
      continue;
    }
    key.json["signatures"][userId]["ed25519:" + signerIdentifier] = signature;
    signedKeys.push_back({key.userId, key.identifier, std::move(key.json)});
  }
  if (signedKeys.empty()) co_return;
  co_await transport_.uploadCrossSigningSignatures(uploadBody(signedKeys));
}

EncryptionTransport::JsonByUserAndDevice CrossSigning::uploadBody(const std::vector<SimpleSignableKey>& signedKeys) {
  EncryptionTransport::JsonByUserAndDevice body;
  for (const auto& key : signedKeys) {
    const auto signatures = key.json.find("signatures");
    // Tested before the user's entry is created, so a skipped key leaves no empty object in the
    // body.
    if (!key.identifier || signatures == key.json.end() || !signatures->is_object() || signatures->empty()) continue;
    auto& byKey = body[key.userId];
    // For a repeated key the first object stays and only signatures are added: {A: x} followed by
    // {B: y} gives {A: x, B: y}, while {A: x} followed by {A: y} gives {A: y}.
    const auto known = byKey.find(*key.identifier);
    if (known == byKey.end()) {
      byKey.emplace(*key.identifier, key.json);
      continue;
    }
    // A later signer user's map replaces an earlier one of the same user.
    auto& merged = known->second["signatures"];
    for (const auto& [signer, entries] : signatures->items()) merged[signer] = entries;
  }
  return body;
}

Future<void> CrossSigning::selfSign(SelfSign how) {
  std::unique_ptr<OpenSSSS> opened;
  OpenSSSS* store = how.openSsss;
  if (!store) {
    opened = std::make_unique<OpenSSSS>(ssss_.open(std::string(kMasterSecret)));
    co_await opened->unlock({.keyOrPassphrase = how.keyOrPassphrase, .postUnlock = false});
    // signCopies takes the self-signing key from the cache alone; if it is missing there, this
    // device stays unsigned. A store passed in by the caller skips this step.
    co_await opened->maybeCacheAll();
    store = opened.get();
  }
  const auto masterSecret = co_await store->getStored(kMasterSecret);
  std::optional<std::string> masterPublicKey;
  try {
    masterPublicKey = olm::PkSigning::fromPrivateKey(masterSecret).publicKey();
  } catch (...) {
    // A secret that is no signing key has no public key.
  }
  const auto userId = transport_.userId();
  const auto deviceId = transport_.deviceId();
  const auto* own = ownList();
  if (!masterPublicKey || !own || !own->deviceKeys.count(deviceId)) {
    throw std::runtime_error("Master or user keys not found");
  }
  const auto* master = own->masterKey();
  // An absent published key also fails here, since masterPublicKey is known to hold a value.
  if (!master || master->ed25519Key() != masterPublicKey) throw std::runtime_error("Master pubkey key doesn't match");
  const auto publicKey = *master->publicKey();
  // Verified without signing: the signature follows below.
  co_await deviceKeys_.editDeviceKeysList(userId, [publicKey](DeviceKeysList& list) {
    const auto found = list.crossSigningKeys.find(publicKey);
    if (found != list.crossSigningKeys.end()) found->second.directlyVerified = true;
  });
  own = ownList();
  if (!own || !own->masterKey() || !own->deviceKeys.count(deviceId)) {
    throw std::runtime_error("Master or user keys not found");
  }
  // The master key is signed by this device and this device by the self-signing key, both in one
  // upload.
  co_await sign({own->masterKey(), &own->deviceKeys.at(deviceId)});
}

}  // namespace matrix::encryption
