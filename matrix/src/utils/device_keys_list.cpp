/*
 * Models users' device and cross-signing keys and decides which count as verified, blocked or fit
 * to encrypt to. Keys are built from Matrix records or stored rows, and a list gathers both kinds
 * for one user. Each key points to its owner, which must outlive it and through which it reaches
 * other lists, the sharing policy and the store. Trust is worked out on demand by walking
 * signatures from key to key, with checked signatures cached. Saving a changed flag writes the
 * user's whole list as the owner holds it.
 */
#include "matrix/src/utils/device_keys_list.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/encryption/olm/keys.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"

namespace matrix {

using tandrel::async::Future;
using tandrel::async::TimePoint;

namespace {

// Eight characters, so cutting them from "ed25519:ABC" leaves "ABC".
constexpr std::size_t kKeyIdPrefixLength = std::string_view("ed25519:").size();

// A stored "content": the object itself, or the JSON text of one; anything
// else reads as an empty object.
nlohmann::json payloadObject(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end()) return nlohmann::json::object();
  if (found->is_object()) return *found;
  if (found->is_string()) {
    // Broken JSON text ends as an empty object instead of an error here. The row is still refused:
    // its reader fails at the latest on the missing "algorithms" or "usage" list.
    try {
      auto decoded = parseJson(found->get_ref<const std::string&>());
      if (decoded.is_object()) return decoded;
    } catch (const std::exception&) {
    }
  }
  return nlohmann::json::object();
}

// A missing, null or wrongly typed field reads as unset, so the caller picks the default or
// rejects the row.
std::optional<std::string> textAt(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<bool> flagAt(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

// Accepts any JSON number; a fractional one loses its fraction in the conversion to an integer.
std::optional<TimePoint> millisecondsAt(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_number()) return std::nullopt;
  return TimePoint(std::chrono::milliseconds(found->get<std::int64_t>()));
}

// Strict, unlike the readers above: a missing list or a single entry that is not a string throws,
// and `what` names the record in the message. An empty list is accepted.
std::vector<std::string> textList(const nlohmann::json& json, const char* key, const char* what) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_array()) {
    throw TypeError(std::string(what) + ": \"" + key + "\" must be a list of strings");
  }
  std::vector<std::string> texts;
  for (const auto& value : *found) {
    if (!value.is_string()) throw TypeError(std::string(what) + ": \"" + key + "\" must be a list of strings");
    texts.push_back(value.get<std::string>());
  }
  return texts;
}

// Counts in the clock's own ticks, so TimePoint has to tick in milliseconds for a stored time to
// read back unchanged through millisecondsAt.
std::int64_t millisecondsOf(TimePoint time) { return time.time_since_epoch().count(); }

// The owner of keys that are only converted, never asked anything.
class NoOwner final : public DeviceKeysOwner {
 public:
  std::optional<std::string> ownUserId() const override { return std::nullopt; }
  bool encryptionEnabled() const override { return false; }
  ShareKeysWith keySharingPolicy() const override { return ShareKeysWith::directlyVerifiedOnly; }
  const DeviceKeysList* deviceKeysListOf(const std::string&) const override { return nullptr; }
  // Building a list from rows and writing it as JSON never stores anything, so a call arriving
  // here is a programming error.
  Future<void> storeDeviceKeysList(const DeviceKeysList&) override {
    throw std::logic_error("Converted device keys are not stored one by one");
  }
};

}  // namespace

// SignableKey

SignableKey::SignableKey(MatrixSignableKey raw, DeviceKeysOwner& owner, std::optional<std::string> identifier)
    : MatrixSignableKey(std::move(raw)), owner_(&owner), identifier_(std::move(identifier)) {}

// The map is keyed by algorithm and identifier: a device "ABC" is looked up as "ed25519:ABC". For
// a cross-signing key the identifier is the public key itself.
std::optional<std::string> SignableKey::ed25519Key() const {
  if (!identifier_) return std::nullopt;
  const auto found = keys.find("ed25519:" + *identifier_);
  if (found == keys.end()) return std::nullopt;
  return found->second;
}

// The local trust flags are dropped because this JSON is also the base of the signed text; with
// them in it, marking a key verified would change what its signatures are checked against.
nlohmann::json SignableKey::toJson() const {
  auto json = record::write<nlohmann::json>(static_cast<const MatrixSignableKey&>(*this));
  json.erase("verified");
  json.erase("blocked");
  return json;
}

std::string SignableKey::signingContent() const { return signingText(toJson()); }

bool SignableKey::verifySignature(const std::string& publicKey, const std::string& signature,
                                  bool validWithoutLibrary) const {
  // Without the library the client builds no encryption, so nothing is
  // encrypted to any device on this answer.
  if (validWithoutLibrary && !olm::olmLibraryInitialised()) return true;
  // Malformed base64 in the key or signature throws just as a failed check does, so both give
  // false and never reach the caller.
  try {
    olm::Ed25519PublicKey::fromBase64(publicKey).verify(signingContent(), olm::Ed25519Signature::fromBase64(signature));
    return true;
  } catch (const std::exception& e) {
    Logs::instance().d("Invalid Ed25519 signature", e.what());
    return false;
  }
}

// A key counts as verified by the user's own flag or by a signature chain, but blocking overrides
// both. A key without an identifier is never verified.
bool SignableKey::verified() const {
  if (!identifier_) return false;
  return (directlyVerified.value_or(false) || hasValidSignatureChain()) && !blocked();
}

// Searches depth first from this key through the keys that signed it until one is trusted by the
// rules below. For example, a device signed by its user's self-signing key, which the master key
// signed, takes two steps: the device enters the self-signing key, and there the master key ends
// the walk if it qualifies. Without encryption no chain is valid.
bool SignableKey::hasValidSignatureChain(bool verifiedOnly, std::set<std::string>* visited,
                                         bool verifiedByTheirMasterKey) const {
  if (!owner_->encryptionEnabled()) return false;
  std::set<std::string> walked;
  // The outermost call supplies the set; nested calls share it, so a key reached by two paths is
  // examined once.
  if (!visited) visited = &walked;
  // Each key is entered once per walk: that ends loops of mutual signatures.
  if (!visited->insert(userId + ";" + identifier_.value_or("")).second) return false;

  const auto ownUserId = owner_->ownUserId();
  for (const auto& [signer, signaturesOfSigner] : signatures) {
    const auto* signersKeys = owner_->deviceKeysListOf(signer);
    if (!signersKeys) continue;
    // A third user's signature never vouches for a key.
    if (signer != userId && signer != ownUserId) continue;
    for (const auto& [fullKeyId, signature] : signaturesOfSigner) {
      // An id no longer than the prefix gives an empty key id instead of a substr past the end.
      const auto keyId = fullKeyId.size() > kKeyIdPrefixLength ? fullKeyId.substr(kKeyIdPrefixLength) : "";
      if (signer == userId && keyId == identifier_) continue;  // a self-signature forms no chain
      const auto* signingKey = signersKeys->getKey(keyId);
      // A blocked or unknown signer cannot pass trust on, so this signature is skipped while
      // others may still succeed.
      if (!signingKey || signingKey->blocked()) continue;

      // Three states: unset means not checked yet, while a cached false spares checking a bad
      // signature again on later walks.
      std::optional<bool> valid;
      if (signatureCache) {
        if (const auto user = signatureCache->find(signer); user != signatureCache->end()) {
          if (const auto known = user->second.find(fullKeyId); known != user->second.end()) valid = known->second;
        }
      }
      if (!valid) {
        const auto signingEd25519 = signingKey->ed25519Key();
        // Without a public key nothing can be checked, so no verdict is cached either.
        if (!signingEd25519) continue;
        valid = verifySignature(*signingEd25519, signature);
        if (!signatureCache) signatureCache.emplace();
        (*signatureCache)[signer][fullKeyId] = *valid;
      }
      if (!*valid) continue;

      // With verifiedOnly, any signing key the user verified directly ends the walk, be it a
      // device or a cross-signing key.
      if (verifiedOnly && signingKey->directlyVerified.value_or(false)) return true;
      const auto* crossSigning = dynamic_cast<const CrossSigningKey*>(signingKey);
      // A master key ends the walk in two cases: the caller accepts any master key reached, or it
      // is our own and directly verified. Otherwise the walk goes on through the master key's own
      // signatures, which is how another user's master key signed by one of our keys gets its
      // trust.
      if (crossSigning && crossSigning->hasUsage("master") &&
          (verifiedByTheirMasterKey ||
           (crossSigning->directlyVerified.value_or(false) && crossSigning->userId == ownUserId))) {
        return true;
      }
      if (signingKey->hasValidSignatureChain(verifiedOnly, visited, verifiedByTheirMasterKey)) return true;
    }
  }
  return false;
}

// Saves the list the owner holds, not this object. A change made on a copy of the key is therefore
// not written; the key has to be the entry inside that list. A user without a list throws.
Future<void> SignableKey::storeOwnersList() const {
  const auto* list = owner_->deviceKeysListOf(userId);
  if (!list) {
    throw std::runtime_error("Unable to update device keys list of " + userId +
                             " in database because client.userDeviceKeys[\"" + userId + "\"] is null!");
  }
  return owner_->storeDeviceKeysList(*list);
}

// DeviceKeys

DeviceKeys::DeviceKeys(MatrixSignableKey raw, DeviceKeysOwner& owner, std::optional<std::string> deviceId)
    : SignableKey(std::move(raw), owner, std::move(deviceId)) {}

// Goes through JSON because the record type differs from the base class; fields the base does not
// carry, such as "algorithms", are read from the same JSON.
DeviceKeys DeviceKeys::fromMatrixDeviceKeys(const MatrixDeviceKeys& keys, DeviceKeysOwner& owner,
                                            std::optional<TimePoint> lastActive) {
  const auto json = record::write<nlohmann::json>(keys);
  DeviceKeys device(record::read<MatrixSignableKey>(json), owner, keys.deviceId);
  device.algorithms = textList(json, "algorithms", "DeviceKeys");
  // Trust is a local decision, so a freshly received device starts neither verified nor blocked,
  // whatever its record says.
  device.directlyVerified = false;
  device.blockedFlag = false;
  device.lastActive = lastActive.value_or(tandrel::async::Clock::current()->now());
  return device;
}

// Throws for a row that is no object or whose content lacks "algorithms". A missing device id is
// let through here; fromDbJson refuses it, while fromJson files the device under its map key.
DeviceKeys DeviceKeys::fromDb(const nlohmann::json& row, DeviceKeysOwner& owner) {
  if (!row.is_object()) throw TypeError("DeviceKeys: a stored device must be an object");
  const auto content = payloadObject(row, "content");
  DeviceKeys device(record::read<MatrixSignableKey>(content), owner, textAt(row, "device_id"));
  device.algorithms = textList(content, "algorithms", "DeviceKeys");
  device.directlyVerified = flagAt(row, "verified");
  device.blockedFlag = flagAt(row, "blocked");
  // A row without a time counts as last active at the epoch, not now, so an old row does not look
  // recent.
  device.lastActive = millisecondsAt(row, "last_active").value_or(TimePoint{});
  return device;
}

std::optional<std::string> DeviceKeys::curve25519Key() const {
  if (!identifier_) return std::nullopt;
  const auto found = keys.find("curve25519:" + *identifier_);
  if (found == keys.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> DeviceKeys::deviceDisplayName() const {
  if (!unsignedData || !unsignedData->is_object()) return std::nullopt;
  return textAt(*unsignedData, "device_display_name");
}

// Checked on first use and then remembered, because blocked(), isValid() and encryptToDevice() all
// ask for it and each check costs a signature verification.
bool DeviceKeys::selfSigned() const {
  if (!selfSigned_) {
    selfSigned_ = [&] {
      const auto key = ed25519Key();
      if (!key) return false;
      const auto own = signatures.find(userId);
      if (own == signatures.end()) return false;
      // The identifier is set at this point: ed25519Key() has returned a value, which it does only
      // with an identifier.
      const auto signature = own->second.find("ed25519:" + *identifier_);
      if (signature == own->second.end()) return false;
      return verifySignature(*key, signature->second, true);
    }();
  }
  return *selfSigned_;
}

// The self-signature comes last so that the costly check runs only when both the Curve25519 and
// Ed25519 keys are there.
bool DeviceKeys::isValid() const {
  return identifier_ && !keys.empty() && curve25519Key() && ed25519Key() && selfSigned();
}

// A device that did not sign its own keys counts as blocked even when nobody set the flag.
bool DeviceKeys::blocked() const { return blockedFlag.value_or(false) || !selfSigned(); }

// The flag and the self-signature are tested before the policy, so even ShareKeysWith::all gives
// nothing to a blocked or unsigned device.
bool DeviceKeys::encryptToDevice() const {
  if (blockedFlag.value_or(false)) return false;
  if (!identifier_ || !ed25519Key() || !selfSigned()) return false;
  switch (owner_->keySharingPolicy()) {
    case ShareKeysWith::all:
      return true;
    // A user without a master key has no cross-signing to check against, so the device is
    // accepted. Once there is a master key, the device needs a chain just as under crossVerified.
    case ShareKeysWith::crossVerifiedIfEnabled: {
      const auto* list = owner_->deviceKeysListOf(userId);
      if (!list || !list->masterKey()) return true;
      return hasValidSignatureChain(true, nullptr, true);
    }
    case ShareKeysWith::crossVerified:
      // The last argument lets the chain end at the user's own master key even if we never
      // verified that user; it shows that the device belongs to the account, not who the person
      // is.
      return hasValidSignatureChain(true, nullptr, true);
    case ShareKeysWith::directlyVerifiedOnly:
      return directlyVerified.value_or(false);
  }
  return false;
}

// An invalid key throws before anything changes. Validity includes the self-signature, so a device
// blocked for lacking one cannot be unblocked here.
Future<void> DeviceKeys::setBlocked(bool blocked) {
  if (!isValid()) throw std::logic_error("setBlocked called on invalid key");
  // Set before the save, since storeOwnersList() writes the flags the list holds at that moment.
  blockedFlag = blocked;
  co_await storeOwnersList();
}

Future<void> DeviceKeys::setVerified(bool verified) {
  if (!isValid()) throw std::logic_error("setVerified called on invalid key");
  directlyVerified = verified;
  co_await storeOwnersList();
}

// Asks for a verification with this one device; the method of the same name on DeviceKeysList
// passes no device and so addresses the user as a whole.
Future<std::shared_ptr<encryption::KeyVerification>> DeviceKeys::startVerification() const {
  if (!isValid()) throw std::logic_error("setVerification called on invalid key");
  co_return co_await owner_->startVerification(userId, identifier_);
}

// The layout fromDb reads back, with the content as JSON text. "blocked" is the bare flag, not
// blocked(), so a block that comes only from a missing self-signature is worked out anew after
// loading instead of being stored as a choice.
nlohmann::json DeviceKeys::toDbJson() const {
  return {{"user_id", userId},
          {"device_id", identifier_ ? nlohmann::json(*identifier_) : nlohmann::json()},
          {"content", toJson().dump()},
          {"verified", directlyVerified.value_or(false)},
          {"blocked", blockedFlag.value_or(false)},
          {"last_active", millisecondsOf(lastActive)}};
}

// CrossSigningKey

CrossSigningKey::CrossSigningKey(MatrixSignableKey raw, DeviceKeysOwner& owner,
                                 std::optional<std::string> publicKey)
    : SignableKey(std::move(raw), owner, std::move(publicKey)) {}

CrossSigningKey CrossSigningKey::fromMatrixCrossSigningKey(const MatrixCrossSigningKey& raw, DeviceKeysOwner& owner) {
  std::optional<std::string> publicKey;
  // The public key doubles as the identifier. With several entries the first in map order is
  // taken; with none the identifier stays unset and isValid() gives false.
  if (!raw.keys.empty()) publicKey = raw.keys.begin()->second;
  const auto json = record::write<nlohmann::json>(raw);
  CrossSigningKey key(record::read<MatrixSignableKey>(json), owner, std::move(publicKey));
  key.usage = raw.usage;
  key.directlyVerified = false;
  key.blockedFlag = false;
  // Set only if the record itself carries "tofu"; otherwise it stays empty until trustOnFirstUse()
  // fills it.
  key.since = millisecondsAt(json, "tofu");
  return key;
}

// Takes the identifier from the row's "public_key", not from the keys in the content. It may be
// unset here, as fromDbJson checks for it.
CrossSigningKey CrossSigningKey::fromDbJson(const nlohmann::json& row, DeviceKeysOwner& owner) {
  if (!row.is_object()) throw TypeError("CrossSigningKey: a stored key must be an object");
  const auto content = payloadObject(row, "content");
  CrossSigningKey key(record::read<MatrixSignableKey>(content), owner, textAt(row, "public_key"));
  key.usage = textList(content, "usage", "CrossSigningKey");
  key.directlyVerified = flagAt(row, "verified");
  key.blockedFlag = flagAt(row, "blocked");
  key.since = millisecondsAt(row, "tofu");
  return key;
}

bool CrossSigningKey::hasUsage(std::string_view name) const {
  return std::find(usage.begin(), usage.end(), name) != usage.end();
}

// Unlike for a device, no self-signature is asked for; trust in a cross-signing key comes from a
// flag or from other keys' signatures.
bool CrossSigningKey::isValid() const {
  return !userId.empty() && identifier_ && !keys.empty() && ed25519Key();
}

Future<void> CrossSigningKey::setVerified(bool verified) {
  if (!isValid()) throw std::logic_error("setVerified called on invalid key");
  directlyVerified = verified;
  co_await storeOwnersList();
}

// Records when the key was first accepted and leaves the verified flag alone. With
// updateInDatabase false the caller has to save the list.
Future<void> CrossSigningKey::trustOnFirstUse(std::optional<TimePoint> since, bool updateInDatabase) {
  this->since = since.value_or(tandrel::async::Clock::current()->now());
  if (updateInDatabase) co_await storeOwnersList();
}

nlohmann::json CrossSigningKey::toDbJson() const {
  nlohmann::json row = {{"user_id", userId},
                        {"public_key", identifier_ ? nlohmann::json(*identifier_) : nlohmann::json()},
                        {"content", toJson().dump()},
                        {"verified", directlyVerified.value_or(false)},
                        {"blocked", blockedFlag.value_or(false)}};
  // Written only when set, so that reading the row back keeps "no first use recorded" apart from a
  // time of 0.
  if (since) row["tofu"] = millisecondsOf(*since);
  return row;
}

// DeviceKeysList

Future<std::shared_ptr<encryption::KeyVerification>> DeviceKeysList::startVerification() const {
  co_return co_await owner_->startVerification(userId, std::nullopt);
}

DeviceKeysList::DeviceKeysList(std::string userId, DeviceKeysOwner& owner)
    : userId(std::move(userId)), owner_(&owner) {}

// Strict about the frame but lenient about single keys: a bad "user_id" or "outdated" throws,
// while a bad key is skipped and the rest kept.
DeviceKeysList DeviceKeysList::fromJson(const nlohmann::json& json, DeviceKeysOwner& owner) {
  if (!json.is_object()) throw TypeError("DeviceKeysList: a stored list must be an object");
  const auto user = json.find("user_id");
  const auto outdated = json.find("outdated");
  if (user == json.end() || !user->is_string()) throw TypeError("DeviceKeysList: \"user_id\" must be a string");
  if (outdated == json.end() || !outdated->is_boolean()) {
    throw TypeError("DeviceKeysList: \"outdated\" must be a bool");
  }
  DeviceKeysList list(user->get<std::string>(), owner);
  list.outdated = outdated->get<bool>();
  // A missing map means no keys; a map of the wrong kind fails the whole list.
  const auto entries = [&](const char* key) {
    const auto found = json.find(key);
    if (found == json.end()) return nlohmann::json::object();
    if (!found->is_object()) throw TypeError(std::string("DeviceKeysList: \"") + key + "\" must be an object");
    return *found;
  };
  // Marking the list outdated records that it is incomplete, even if the stored flag said false.
  const auto skip = [&](const std::exception& e) {
    Logs::instance().w("Skipping invalid user device key", e.what());
    list.outdated = true;
  };
  // Kept in named variables because items() only refers to its object; called on the temporary
  // that entries() returns, it would leave the loop reading freed memory.
  const auto devices = entries("device_keys");
  const auto crossSigningKeys = entries("cross_signing_keys");
  for (const auto& [id, row] : devices.items()) {
    try {
      list.deviceKeys.insert_or_assign(id, DeviceKeys::fromDb(row, owner));
    } catch (const std::exception& e) {
      skip(e);
    }
  }
  for (const auto& [id, row] : crossSigningKeys.items()) {
    try {
      list.crossSigningKeys.insert_or_assign(id, CrossSigningKey::fromDbJson(row, owner));
    } catch (const std::exception& e) {
      skip(e);
    }
  }
  return list;
}

// Builds a list from separate rows. These have no map key, so each must bring its own id. An
// unusable user row does not throw: it gives an empty user id and an outdated list.
DeviceKeysList DeviceKeysList::fromDbJson(const nlohmann::json& userRow, const std::vector<nlohmann::json>& deviceRows,
                                          const std::vector<nlohmann::json>& crossSigningRows,
                                          DeviceKeysOwner& owner) {
  DeviceKeysList list(textAt(userRow, "user_id").value_or(""), owner);
  list.outdated = flagAt(userRow, "outdated").value_or(true);
  const auto skip = [&](const char* title, const std::exception& e) {
    Logs::instance().w(title, e.what());
    list.outdated = true;
  };
  for (const auto& row : deviceRows) {
    try {
      auto device = DeviceKeys::fromDb(row, owner);
      if (!device.deviceId()) throw TypeError("DeviceKeys: a stored device needs its \"device_id\"");
      // Copied first, as the id lives inside the device that is moved into the map on the next
      // line.
      const auto id = *device.deviceId();
      list.deviceKeys.insert_or_assign(id, std::move(device));
    } catch (const std::exception& e) {
      skip("Skipping invalid user device key", e);
    }
  }
  for (const auto& row : crossSigningRows) {
    try {
      auto key = CrossSigningKey::fromDbJson(row, owner);
      if (!key.publicKey()) throw TypeError("CrossSigningKey: a stored key needs its \"public_key\"");
      const auto id = *key.publicKey();
      list.crossSigningKeys.insert_or_assign(id, std::move(key));
    } catch (const std::exception& e) {
      skip("Skipping invalid cross siging key", e);
    }
  }
  return list;
}

// The counterpart of fromJson: each key becomes the row its own reader expects, filed under the id
// it has in memory.
nlohmann::json DeviceKeysList::toJson() const {
  auto devices = nlohmann::json::object();
  for (const auto& [id, device] : deviceKeys) devices[id] = device.toDbJson();
  auto crossSigning = nlohmann::json::object();
  for (const auto& [id, key] : crossSigningKeys) crossSigning[id] = key.toDbJson();
  return {{"user_id", userId},
          {"outdated", outdated},
          {"device_keys", std::move(devices)},
          {"cross_signing_keys", std::move(crossSigning)}};
}

// Devices are searched first, so a device wins if a cross-signing key has the same id. The pointer
// refers into this list and is valid only as long as the entry stays there.
const SignableKey* DeviceKeysList::getKey(const std::string& id) const {
  if (const auto device = deviceKeys.find(id); device != deviceKeys.end()) return &device->second;
  if (const auto key = crossSigningKeys.find(id); key != crossSigningKeys.end()) return &key->second;
  return nullptr;
}

// Gives the first match in map order if several keys carry the usage, and null if none does.
const CrossSigningKey* DeviceKeysList::getCrossSigningKey(std::string_view usage) const {
  for (const auto& [id, key] : crossSigningKeys) {
    if (key.hasUsage(usage)) return &key;
  }
  return nullptr;
}

// The storage and the owner are captured by reference and must live until the future completes;
// the owner longer still, since the returned lists and keys point to it.
Future<std::map<std::string, DeviceKeysList>> loadUserDeviceKeys(EncryptionStorage& storage,
                                                                DeviceKeysOwner& owner) {
  return runBenchmarked("Get all user device keys from store",
                        [&storage, &owner]() -> Future<std::map<std::string, DeviceKeysList>> {
                          std::map<std::string, DeviceKeysList> lists;
                          for (const auto& [userId, row] : co_await storage.getDeviceKeysLists()) {
                            // Caught per user, so one unreadable list does not stop the others
                            // from loading. That user still gets an entry, without keys.
                            try {
                              lists.insert_or_assign(userId, DeviceKeysList::fromJson(row, owner));
                            } catch (const std::exception& e) {
                              Logs::instance().w("Unable to parse device keys list for " + userId, e.what());
                              lists.insert_or_assign(userId, DeviceKeysList(userId, owner));
                            }
                          }
                          co_return lists;
                        });
}

nlohmann::json convertLegacyDeviceKeysList(const nlohmann::json& userRow, const std::vector<nlohmann::json>& deviceRows,
                                           const std::vector<nlohmann::json>& crossSigningRows) {
  static NoOwner noOwner;
  return DeviceKeysList::fromDbJson(userRow, deviceRows, crossSigningRows, noOwner).toJson();
}

}  // namespace matrix
