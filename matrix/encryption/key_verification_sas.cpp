/*
 * Verifies another device or user by a short string that both users compare, then by MACs over
 * their keys. The starter offers methods, the accepter picks and commits to its public key, both
 * exchange keys, and the shared secret yields the emojis or numbers. After the user agrees,
 * acceptSas sends our MACs, and processMac and verifyKeys check theirs, whichever side was first.
 * handlePayload drives the received steps and checks their order with verifyLastStep; the agreed
 * methods, the key pair and the commitment are kept in members between steps. The sas functions
 * hold the pure calculations, whose texts and bit order both sides have to compute identically.
 */
#include "matrix/encryption/key_verification_sas.hpp"

#include <algorithm>
#include <stdexcept>

#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/primitives.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/src/utils/canonical_json.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

namespace {

using verification_detail::contains;
using verification_detail::textList;

constexpr const char* kHkdfSha256 = "curve25519-hkdf-sha256";
constexpr const char* kOldCurve25519 = "curve25519";
constexpr const char* kMacV2 = "hkdf-hmac-sha256.v2";
constexpr const char* kOldMac = "hkdf-hmac-sha256";
constexpr std::size_t kKeyIdPrefixLength = 8;  // "ed25519:"

// Those of ours that theirs lists, in our order.
std::vector<std::string> ofOursIn(const std::vector<std::string>& ours, const std::vector<std::string>& theirs) {
  std::vector<std::string> both;
  for (const auto& value : ours) {
    if (contains(theirs, value)) both.push_back(value);
  }
  return both;
}

// The lengths are compared first; for equal lengths the time does not depend on where the texts
// differ.
bool sameMac(const std::string& a, const std::string& b) {
  return a.size() == b.size() && olm::constantTimeEquals(olm::bytesOf(a), olm::bytesOf(b));
}

}  // namespace

namespace sas {

// Hashes the public key text directly followed by the canonical start content. The accepter sends
// this before it sees the starter's key, so it can no longer choose its own key to steer the short
// string.
std::string commitment(std::string_view hash, std::string_view publicKey, std::string_view startCanonicalJson) {
  if (hash != "sha256") throw std::invalid_argument("Unknown hash method");
  std::string input(publicKey);
  input += startCanonicalJson;
  const auto digest = olm::sha256(olm::bytesOf(input));
  return encodeBase64Unpadded(digest);
}

// The first party is the one that sent the start, on both sides, or the two would derive different
// strings. The newer protocol separates the parts with bars and binds both public keys:
// MATRIX_KEY_VERIFICATION_SAS|user1|device1|key1|user2|device2|key2|id. The older one joins users,
// devices and id without separators or keys.
std::string sasInfo(std::string_view protocol, const Party& first, const Party& second,
                    std::string_view transactionId) {
  std::string info;
  if (protocol == kHkdfSha256) {
    info = "MATRIX_KEY_VERIFICATION_SAS|";
    for (const auto* party : {&first, &second}) {
      info += party->userId + "|" + party->deviceId + "|" + party->publicKey + "|";
    }
  } else if (protocol == kOldCurve25519) {
    info = "MATRIX_KEY_VERIFICATION_SAS";
    for (const auto* party : {&first, &second}) info += party->userId + party->deviceId;
  } else {
    throw std::invalid_argument("Unknown key agreement protocol");
  }
  info += transactionId;
  return info;
}

// Reads the bits from the highest of each byte and cuts them into groups that may cross bytes;
// bits left over at the end are dropped. With 6 bits, the bytes 0x04 0x10 0x41 give 1, 1, 1, 1.
// The group size has to fit in an int.
std::vector<int> bytesToInt(std::span<const std::uint8_t> bytes, int bits) {
  std::vector<int> groups;
  int current = 0;
  int filled = 0;
  for (const auto byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      current = (current << 1) | ((byte >> bit) & 1);
      if (++filled == bits) {
        groups.push_back(current);
        current = 0;
        filled = 0;
      }
    }
  }
  return groups;
}

// 5 bytes are 40 bits: three groups of 13 and one bit unused. A group ranges from 0 to 8191, so
// adding 1000 gives four digits each time, from 1000 to 9191.
std::vector<int> numbers(std::span<const std::uint8_t> bytes) {
  auto groups = bytesToInt(bytes.first(std::min<std::size_t>(bytes.size(), 5)), 13);
  for (auto& group : groups) group += 1000;
  return groups;
}

// 6 bytes are 48 bits and give eight groups of 6, of which the first seven are used. Each is an
// index from 0 to 63.
std::vector<int> emojiNumbers(std::span<const std::uint8_t> bytes) {
  auto groups = bytesToInt(bytes.first(std::min<std::size_t>(bytes.size(), 6)), 6);
  if (groups.size() > 7) groups.resize(7);
  return groups;
}

// The sender comes first, so a MAC sent back to its author does not verify. acceptSas puts our
// side first, processMac the other side.
std::string macBaseInfo(std::string_view senderUserId, std::string_view senderDeviceId,
                        std::string_view receiverUserId, std::string_view receiverDeviceId,
                        std::string_view transactionId) {
  std::string info = "MATRIX_KEY_VERIFICATION_MAC";
  for (const auto part : {senderUserId, senderDeviceId, receiverUserId, receiverDeviceId, transactionId}) {
    info += part;
  }
  return info;
}

// The two methods compute differently from the same input, so both sides have to use the agreed
// one. An unknown name throws instead of falling back.
std::string calculateMac(const olm::Sas& established, std::string_view method, std::string_view input,
                         std::string_view info) {
  if (method == kMacV2) return established.calculateMac(input, info);
  if (method == kOldMac) return established.calculateOldMac(input, info);
  throw std::invalid_argument("Unknown message authentification code");
}

// The position is the protocol's number, from 0 (Dog) to 63 (Pin). Reordering or removing an entry
// would make two users see different emojis for the same secret.
const std::vector<EmojiEntry>& emojiTable() {
  static const std::vector<EmojiEntry> table = {
      {"🐶", "Dog"},
      {"🐱", "Cat"},
      {"🦁", "Lion"},
      {"🐎", "Horse"},
      {"🦄", "Unicorn"},
      {"🐷", "Pig"},
      {"🐘", "Elephant"},
      {"🐰", "Rabbit"},
      {"🐼", "Panda"},
      {"🐓", "Rooster"},
      {"🐧", "Penguin"},
      {"🐢", "Turtle"},
      {"🐟", "Fish"},
      {"🐙", "Octopus"},
      {"🦋", "Butterfly"},
      {"🌷", "Flower"},
      {"🌳", "Tree"},
      {"🌵", "Cactus"},
      {"🍄", "Mushroom"},
      {"🌏", "Globe"},
      {"🌙", "Moon"},
      {"☁️", "Cloud"},
      {"🔥", "Fire"},
      {"🍌", "Banana"},
      {"🍎", "Apple"},
      {"🍓", "Strawberry"},
      {"🌽", "Corn"},
      {"🍕", "Pizza"},
      {"🎂", "Cake"},
      {"❤️", "Heart"},
      {"😀", "Smiley"},
      {"🤖", "Robot"},
      {"🎩", "Hat"},
      {"👓", "Glasses"},
      {"🔧", "Spanner"},
      {"🎅", "Santa"},
      {"👍", "Thumbs Up"},
      {"☂️", "Umbrella"},
      {"⌛", "Hourglass"},
      {"⏰", "Clock"},
      {"🎁", "Gift"},
      {"💡", "Light Bulb"},
      {"📕", "Book"},
      {"✏️", "Pencil"},
      {"📎", "Paperclip"},
      {"✂️", "Scissors"},
      {"🔒", "Lock"},
      {"🔑", "Key"},
      {"🔨", "Hammer"},
      {"☎️", "Telephone"},
      {"🏁", "Flag"},
      {"🚂", "Train"},
      {"🚲", "Bicycle"},
      {"✈️", "Aeroplane"},
      {"🚀", "Rocket"},
      {"🏆", "Trophy"},
      {"⚽", "Ball"},
      {"🎸", "Guitar"},
      {"🎺", "Trumpet"},
      {"🔔", "Bell"},
      {"⚓", "Anchor"},
      {"🎧", "Headphones"},
      {"📁", "Folder"},
      {"📌", "Pin"},
  };
  return table;
}

}  // namespace sas

// In order of preference, as validateStart takes the first one the other side also offers.
const std::vector<std::string>& KeyVerificationSas::keyAgreementProtocols() {
  static const std::vector<std::string> offered = {kHkdfSha256, kOldCurve25519};
  return offered;
}

const std::vector<std::string>& KeyVerificationSas::hashes() {
  static const std::vector<std::string> offered = {"sha256"};
  return offered;
}

const std::vector<std::string>& KeyVerificationSas::messageAuthenticationCodes() {
  static const std::vector<std::string> offered = {kMacV2, kOldMac};
  return offered;
}

// Depends on the methods the app has enabled. With neither emoji nor numbers it is empty, and
// validateStart and acceptable then refuse the exchange.
std::vector<std::string> KeyVerificationSas::knownAuthentificationTypes() const {
  const auto& methods = request_.encryption().keyVerificationManager().methods();
  std::vector<std::string> types;
  if (methods.count(KeyVerificationMethod::emoji)) types.push_back("emoji");
  if (methods.count(KeyVerificationMethod::numbers)) types.push_back("decimal");
  return types;
}

Future<void> KeyVerificationSas::sendStart() {
  auto content = request_.makePayload({{"method", kType},
                                       {"key_agreement_protocols", keyAgreementProtocols()},
                                       {"hashes", hashes()},
                                       {"message_authentication_codes", messageAuthenticationCodes()},
                                       {"short_authentication_string", knownAuthentificationTypes()}});
  // What the other side's commitment covers, addressing included.
  startCanonicalJson_ = canonicalJson(content);
  co_await request_.send(kVerificationStart, std::move(content));
}

// For each kind of method, picks our most preferred one that the other side lists: an offer of
// curve25519 and curve25519-hkdf-sha256 gives the latter, whatever their order. The choices stay
// in members for sendAccept, so this has to succeed first.
bool KeyVerificationSas::validateStart(const nlohmann::json& content) {
  if (tryGet<std::string>(content, "method", TryGet::silent) != kType) return false;
  const auto pick = [&](const std::vector<std::string>& ours, const char* key) -> std::optional<std::string> {
    const auto both = ofOursIn(ours, textList(content, key));
    return both.empty() ? std::nullopt : std::optional(both.front());
  };
  keyAgreementProtocol_ = pick(keyAgreementProtocols(), "key_agreement_protocols");
  hash_ = pick(hashes(), "hashes");
  messageAuthenticationCode_ = pick(messageAuthenticationCodes(), "message_authentication_codes");
  if (!keyAgreementProtocol_ || !hash_ || !messageAuthenticationCode_) return false;
  // Unlike the methods above, all common display types are kept, so that the user can be offered
  // both.
  shortAuthenticationString_ = ofOursIn(knownAuthentificationTypes(), textList(content, "short_authentication_string"));
  if (shortAuthenticationString_.empty()) return false;
  // The content exactly as received, since the starter checks our commitment against the text it
  // sent.
  startCanonicalJson_ = canonicalJson(content);
  return true;
}

// The counterpart of validateStart for the side that started: the accepter names one value each,
// and it has to be one we offered.
bool KeyVerificationSas::acceptable(const nlohmann::json& content) {
  const auto offered = [&](const std::vector<std::string>& ours, const char* key) -> std::optional<std::string> {
    const auto value = tryGet<std::string>(content, key, TryGet::silent);
    return value && contains(ours, *value) ? value : std::nullopt;
  };
  keyAgreementProtocol_ = offered(keyAgreementProtocols(), "key_agreement_protocol");
  hash_ = offered(hashes(), "hash");
  messageAuthenticationCode_ = offered(messageAuthenticationCodes(), "message_authentication_code");
  if (!keyAgreementProtocol_ || !hash_ || !messageAuthenticationCode_) return false;
  shortAuthenticationString_ = ofOursIn(knownAuthentificationTypes(), textList(content, "short_authentication_string"));
  if (shortAuthenticationString_.empty()) return false;
  // A missing commitment is not refused here; the key step cancels the exchange if there is none.
  commitment_ = tryGet<std::string>(content, "commitment", TryGet::silent);
  // A fresh key pair, whose public half is sent only now that the other side's commitment has been
  // received.
  sas_ = std::make_unique<olm::Sas>(olm::Sas::create());
  established_ = false;
  return true;
}

// Steps out of order end at verifyLastStep. Methods without a common choice cancel as unknown, and
// anything thrown on the way, such as a missing key, cancels as an invalid message.
Future<void> KeyVerificationSas::handlePayload(std::string type, nlohmann::json content) {
  // Kept for after the catch block, in which a co_await is not allowed.
  std::exception_ptr failure;
  try {
    if (type == kVerificationStart) {
      // A start may follow another start, so one that arrives again is negotiated anew.
      if (!co_await request_.verifyLastStep({kVerificationReady, kVerificationRequest, kVerificationStart})) co_return;
      if (!validateStart(content)) {
        co_await request_.cancel("m.unknown_method");
        co_return;
      }
      co_await sendAccept();
    } else if (type == kVerificationAccept) {
      if (!co_await request_.verifyLastStep({kVerificationReady, kVerificationRequest})) co_return;
      if (!acceptable(content)) {
        co_await request_.cancel("m.unknown_method");
        co_return;
      }
      co_await sendKey();
    } else if (type == kVerificationKey) {
      if (!co_await request_.verifyLastStep({kVerificationAccept, kVerificationStart})) co_return;
      // The last step tells the roles: after a start from the other side we were the accepter,
      // after an accept we were the starter. It is read before the further steps.
      const bool weAccepted = request_.lastStepType() == kVerificationStart;
      takeKey(content);
      if (weAccepted) {
        // The accepter reveals its key only after it has the starter's; the starter sent its own
        // right after the accept. The starter instead checks in the branch below that the key it
        // got is the one committed to.
        co_await sendKey();
      } else if (!commitment_ || !startCanonicalJson_ ||
                 !sameMac(sas::commitment(*hash_, *theirPublicKey_, *startCanonicalJson_), *commitment_)) {
        co_await request_.cancel("m.mismatched_commitment");
        co_return;
      }
      // Reached by both roles only with both keys exchanged and, for the starter, the commitment
      // checked, so the strings shown are final.
      request_.setState(KeyVerificationState::askSas);
    } else if (type == kVerificationMac) {
      if (!co_await request_.verifyLastStep({kVerificationKey})) co_return;
      // Checked once the user has compared the strings.
      macPayload_ = content;
      // If our user has already agreed, acceptSas is past and the check runs now. Otherwise the
      // payload waits and acceptSas runs it.
      if (request_.state() == KeyVerificationState::waitingSas) co_await processMac();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  Logs::instance().e("[Key Verification SAS] An error occured", describeException(failure));
  if (request_.deviceId()) co_await request_.cancel("m.invalid_message");
}

// Needs the choices and the start text left by validateStart. The commitment covers the key pair
// made here, so sendKey has to send the public key of this same object.
Future<void> KeyVerificationSas::sendAccept() {
  sas_ = std::make_unique<olm::Sas>(olm::Sas::create());
  established_ = false;
  commitment_ = sas::commitment(*hash_, sas_->publicKey(), *startCanonicalJson_);
  co_await request_.send(kVerificationAccept, {{"method", kType},
                                               {"key_agreement_protocol", *keyAgreementProtocol_},
                                               {"hash", *hash_},
                                               {"message_authentication_code", *messageAuthenticationCode_},
                                               {"short_authentication_string", shortAuthenticationString_},
                                               {"commitment", *commitment_}});
}

Future<void> KeyVerificationSas::sendKey() {
  co_await request_.send(kVerificationKey, {{"key", sas_->publicKey()}});
}

// Completes the key agreement, after which the strings and MACs can be computed. Its exceptions
// are turned into a cancel by handlePayload.
void KeyVerificationSas::takeKey(const nlohmann::json& content) {
  const auto key = tryGet<std::string>(content, "key", TryGet::silent);
  if (!key) throw std::invalid_argument("The key step holds no key");
  theirPublicKey_ = key;
  // A key pair takes the other key once: a second one would change the secret behind strings the
  // user may already be comparing.
  if (!sas_ || established_) throw std::logic_error("SAS object is disposed");
  sas_->setTheirKey(*key);
  established_ = true;
}

// Puts the starter first in the info text, so both sides derive the same bytes although each sees
// itself as ours. The callers check established_ first, as there is no shared secret before that.
Bytes KeyVerificationSas::makeSas(std::size_t bytes) const {
  const sas::Party ours{request_.ownUserId(), request_.ownDeviceId(), sas_->publicKey()};
  const sas::Party theirs{request_.userId(), request_.deviceId().value_or(""), theirPublicKey_.value_or("")};
  const auto info = request_.weStarted() ? sas::sasInfo(*keyAgreementProtocol_, ours, theirs, request_.transactionId().value_or(""))
                                         : sas::sasInfo(*keyAgreementProtocol_, theirs, ours, request_.transactionId().value_or(""));
  return sas_->generateBytes(info, bytes);
}

// Empty until the keys are exchanged, as is emojis(); afterwards each call derives the same three
// numbers again.
std::vector<int> KeyVerificationSas::numbers() const {
  if (!established_) return {};
  return sas::numbers(makeSas(5));
}

std::vector<KeyVerificationEmoji> KeyVerificationSas::emojis() const {
  std::vector<KeyVerificationEmoji> emojis;
  if (!established_) return emojis;
  for (const auto number : sas::emojiNumbers(makeSas(6))) emojis.push_back(KeyVerificationEmoji{number});
  return emojis;
}

std::string KeyVerificationSas::calculateMac(std::string_view input, std::string_view info) const {
  if (!established_ || !messageAuthenticationCode_) throw std::logic_error("The SAS is not agreed yet");
  return sas::calculateMac(*sas_, *messageAuthenticationCode_, input, info);
}

// Runs once the user has found the strings equal. Sends a MAC of this device's key and, where we
// trust it, of our master key, so the other side can verify both in one exchange.
Future<void> KeyVerificationSas::acceptSas() {
  const auto ownUserId = request_.ownUserId();
  const auto ownDeviceId = request_.ownDeviceId();
  const auto baseInfo = sas::macBaseInfo(ownUserId, ownDeviceId, request_.userId(), request_.deviceId().value_or(""),
                                         request_.transactionId().value_or(""));
  std::map<std::string, std::string> macs;
  const auto deviceKeyId = "ed25519:" + ownDeviceId;
  // The key id is part of the info, so a MAC made for one key cannot be passed off under the id of
  // another.
  macs[deviceKeyId] = calculateMac(request_.encryption().fingerprintKey().value_or(""), baseInfo + deviceKeyId);
  const auto& lists = request_.encryption().deviceKeys().userDeviceKeys();
  if (const auto own = lists.find(ownUserId); own != lists.end()) {
    const auto* master = own->second.masterKey();
    // An unverified master key is left out: sending its MAC would vouch for a key this device does
    // not trust itself.
    if (master && master->verified() && master->publicKey()) {
      const auto masterKeyId = "ed25519:" + *master->publicKey();
      macs[masterKeyId] = calculateMac(*master->publicKey(), baseInfo + masterKeyId);
    }
  }
  std::string keyIds;
  // The map is sorted, so the ids join in a fixed order, such as ed25519:ABC,ed25519:XYZ. The
  // receiver rebuilds the same text from the sorted JSON object.
  for (const auto& [keyId, mac] : macs) keyIds += (keyIds.empty() ? "" : ",") + keyId;
  // The MAC over the id list lets the receiver notice a key that was added or removed on the way.
  co_await request_.send(kVerificationMac,
                         {{"mac", macs}, {"keys", calculateMac(keyIds, baseInfo + "KEY_IDS")}});
  // Set before macPayload_ is looked at. A MAC that came during the send was only stored and is
  // processed below; one that comes later finds this state and is processed by handlePayload.
  request_.setState(KeyVerificationState::waitingSas);
  if (macPayload_) co_await processMac();
}

// Checks the list of key ids as a whole before any single key is looked at, then hands the MACs to
// verifyKeys.
Future<void> KeyVerificationSas::processMac() {
  // Taking the payload out of the member means each received MAC step is processed once.
  const auto payload = std::exchange(macPayload_, std::nullopt).value_or(nlohmann::json::object());
  const auto baseInfo = sas::macBaseInfo(request_.userId(), request_.deviceId().value_or(""), request_.ownUserId(),
                                         request_.ownDeviceId(), request_.transactionId().value_or(""));
  std::map<std::string, std::string> macs;
  std::string keyIds;
  if (const auto mac = payload.find("mac"); mac != payload.end() && mac->is_object()) {
    // Sorted, as the object keeps its keys.
    for (const auto& [keyId, value] : mac->items()) {
      // Every id counts for the list, even one whose value is not a text, because the sender's MAC
      // covers all of them.
      keyIds += (keyIds.empty() ? "" : ",") + keyId;
      if (value.is_string()) macs[keyId] = value.get<std::string>();
    }
  }
  const auto keys = tryGet<std::string>(payload, "keys", TryGet::silent);
  const auto& lists = request_.encryption().deviceKeys().userDeviceKeys();
  // Also cancels when no key list of the user is known, as there would be nothing to check the
  // MACs against.
  if (!keys || !sameMac(*keys, calculateMac(keyIds, baseInfo + "KEY_IDS")) || !lists.count(request_.userId())) {
    co_await request_.cancel("m.key_mismatch");
    co_return;
  }
  co_await verifyKeys(macs, baseInfo);
}

// Compares each MAC with one computed over our own copy of that key, so a match shows that the
// other side holds the same key. One wrong MAC cancels everything, and nothing is marked as
// verified before all have passed.
Future<void> KeyVerificationSas::verifyKeys(const std::map<std::string, std::string>& macs,
                                            const std::string& baseInfo) {
  auto& encryption = request_.encryption();
  const auto& lists = encryption.deviceKeys().userDeviceKeys();
  const auto list = lists.find(request_.userId());
  if (list == lists.end()) {
    co_await request_.cancel("m.key_mismatch");
    co_return;
  }
  std::vector<KeyVerification::VerifiedKey> verified;
  bool masterVerified = false;
  for (const auto& [keyId, mac] : macs) {
    // Turns ed25519:ABC into ABC, the name the key list uses. An id no longer than the prefix
    // gives an empty name.
    const auto id = keyId.size() > kKeyIdPrefixLength ? keyId.substr(kKeyIdPrefixLength) : "";
    const auto* key = list->second.getKey(id);
    // A key we do not know is skipped, not refused: the other side may have sent one that our list
    // lacks.
    if (!key) continue;
    const auto* device = dynamic_cast<const DeviceKeys*>(key);
    // This exchange proves only the other device's own key (and the
    // user's cross-signing keys): a MAC over a third device's key says
    // nothing about who holds it.
    if (device && id != request_.deviceId()) continue;
    const auto ed25519 = key->ed25519Key();
    if (!ed25519 || !sameMac(mac, calculateMac(*ed25519, baseInfo + "ed25519:" + key->identifier().value_or("")))) {
      co_await request_.cancel("m.key_mismatch");
      co_return;
    }
    verified.push_back({request_.userId(), id});
    const auto* crossSigningKey = dynamic_cast<const CrossSigningKey*>(key);
    // Remembered because a proven master key of our own user lets this device ask for the secrets
    // below.
    masterVerified = masterVerified || (crossSigningKey && crossSigningKey->hasUsage("master"));
  }
  // Done with nothing proven would read as success.
  if (verified.empty()) {
    co_await request_.cancel("m.key_mismatch");
    co_return;
  }
  request_.setKeysToSign(verified);
  // Read before the edit below changes the marks on the keys, so it tells how the session stood
  // before this exchange.
  const bool wasCrossSigned = !request_.isUnknownSession();
  // The keys are looked up again by id in the list being edited, and the lambda holds its own copy
  // of the ids. Only keys proven above receive the mark.
  co_await encryption.deviceKeys().editDeviceKeysList(request_.userId(), [verified](DeviceKeysList& keys) {
    for (const auto& key : verified) {
      if (const auto device = keys.deviceKeys.find(key.keyId); device != keys.deviceKeys.end()) {
        device->second.directlyVerified = true;
      } else if (const auto cross = keys.crossSigningKeys.find(key.keyId); cross != keys.crossSigningKeys.end()) {
        cross->second.directlyVerified = true;
      }
    }
  });
  if (masterVerified && request_.userId() == request_.ownUserId()) {
    // Spawned, so the verification does not wait for the secrets; the captured pointer keeps the
    // request alive meanwhile.
    encryption.scope().spawn([self = request_.shared_from_this()] { return self->maybeRequestSSSSSecrets(); });
  }
  // Sent before the signing, so the other side can finish even if this user still has to unlock
  // the secret storage.
  co_await request_.send(kVerificationDone, nlohmann::json::object());
  // Signing needs the cross-signing secrets. With them cached the keys are signed at once; without
  // them, a session that was already cross-signed asks the user to unlock the storage and resumes
  // at the stored step. Any other session finishes with the local marks alone.
  if (request_.crossSigningEnabled() && encryption.crossSigning().signable(request_.keysToSignIn())) {
    if (co_await request_.crossSigningCached()) {
      co_await request_.signKeys();
    } else if (wasCrossSigned) {
      request_.setStepAfterUnlock("done");
      request_.setState(KeyVerificationState::askSSSS);
      co_return;
    }
  }
  request_.setState(KeyVerificationState::done);
}

}  // namespace matrix::encryption
