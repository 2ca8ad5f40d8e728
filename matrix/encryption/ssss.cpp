/*
 * Keeps secrets encrypted in account data and opens them with a key that comes from a recovery key
 * or a passphrase. A secret is encrypted under keys derived from that key and the secret's type,
 * written, and awaited until sync echoes it; decrypted copies of a few types are cached in memory
 * and in the store. A handle on one key checks a candidate against the key's description, holds it
 * once it fits and passes copies of it on to the operations. Migration writes secrets under a new
 * key and removes the other entries only after reading the new ones back.
 */
#include "matrix/encryption/ssss.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/primitives.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/utils/async/background.hpp"
#include "matrix/src/utils/async/errors.hpp"

namespace matrix::encryption {

using nlohmann::json;
using tandrel::async::Duration;
using tandrel::async::Future;

namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::array<std::uint8_t, 2> kRecoveryKeyPrefix{0x8B, 0x01};
constexpr std::size_t kKeyLength = 32;
// 2 prefix bytes, 32 key bytes and 1 parity byte make 35.
constexpr std::size_t kRecoveryKeyLength = kRecoveryKeyPrefix.size() + kKeyLength + 1;

std::string_view withoutPadding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

// Pads to a multiple of 4 characters: 16 bytes encode to 22 and get "==", 32 bytes encode to 43
// and get one "=".
std::string paddedBase64(std::span<const std::uint8_t> bytes) {
  auto text = encodeBase64Unpadded(bytes);
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Turns malformed base64 into none, so a key check against a broken iv answers false instead of
// throwing.
std::optional<Bytes> decodeBase64(std::string_view text) {
  try {
    return base64decodeUnpadded(text);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

// Trailing "=" is ignored, so a MAC stored with or without padding matches the unpadded one
// computed here. The comparison takes constant time, so its duration does not tell how far the two
// agree.
bool macsEqual(std::string_view a, std::string_view b) {
  return olm::constantTimeEquals(olm::bytesOf(withoutPadding(a)), olm::bytesOf(withoutPadding(b)));
}

// `iv` must be at most 16 bytes, as the copy does not check. Clearing the bit twice changes
// nothing, so an iv that encryptAes stored gives the same block again in decryptAes.
std::array<std::uint8_t, 16> counterBlock(std::span<const std::uint8_t> iv) {
  std::array<std::uint8_t, 16> block{};
  std::copy(iv.begin(), iv.end(), block.begin());
  // A 64-bit and a 128-bit counter then agree for any secret length.
  block[8] &= 0x7f;
  return block;
}

// A view, not a copy: the buffer must hold at least 32 bytes and outlive the span.
std::span<const std::uint8_t, 32> key32(const SecretBuffer& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// Base58 of big-endian bytes, leading zero bytes as "1".
std::string encodeBase58(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> digits;  // base-58 digits, least significant first
  for (const auto byte : bytes) {
    // Multiplies the number so far by 256 and adds the byte. For 0x01 0x00 the digits go from {1}
    // to {24, 4}, as 256 = 4 * 58 + 24, which is written "5R".
    unsigned carry = byte;
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text;
  // Leading zero bytes do not change the number and leave no digit, so without this their count
  // would be lost.
  for (std::size_t i = 0; i < bytes.size() && bytes[i] == 0; ++i) text += kBase58Alphabet[0];
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) text += kBase58Alphabet[*digit];
  return text;
}

SecretBuffer decodeBase58(std::string_view text) {
  Bytes bytes;  // least significant first
  for (const char c : text) {
    const auto value = kBase58Alphabet.find(c);
    if (value == std::string_view::npos) throw InvalidPassphraseException();
    auto carry = static_cast<unsigned>(value);
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // A leading "1" has the value 0 and pushed no byte above. Its zero byte goes to the most
  // significant end, which the reversal then puts first.
  for (std::size_t i = 0; i < text.size() && text[i] == kBase58Alphabet[0]; ++i) bytes.push_back(0);
  std::reverse(bytes.begin(), bytes.end());
  return SecretBuffer(std::move(bytes));
}

// Lets a recovery key be entered with the spaces encodeRecoveryKey puts in. The cast is needed
// because isspace is undefined for negative char values.
std::string withoutWhitespace(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

std::string keyType(const std::string& keyId) { return std::string(kKeyTypePrefix) + keyId; }

// content["encrypted"][keyId], or null when any step is missing.
const json* encryptedEntry(const std::optional<json>& content, const std::string& keyId) {
  // The result points into `content`, which must outlive it.
  if (!content || !content->is_object()) return nullptr;
  const auto encrypted = content->find("encrypted");
  if (encrypted == content->end() || !encrypted->is_object()) return nullptr;
  const auto entry = encrypted->find(keyId);
  return entry == encrypted->end() ? nullptr : &*entry;
}

}  // namespace

const std::vector<std::string>& SSSS::cachedSecretTypes() {
  static const std::vector<std::string> types{
      "m.cross_signing.self_signing", "m.cross_signing.user_signing", "m.megolm_backup.v1"};
  return types;
}

// The storage is built from the member, because the parameter has been moved from by then;
// database_ must therefore be declared before storage_ in the class.
SSSS::SSSS(EncryptionTransport& transport, const EncryptionRoomSource& rooms,
           std::shared_ptr<MatrixSdkDatabase> database)
    : transport_(transport),
      rooms_(rooms),
      database_(std::move(database)),
      storage_(std::make_unique<EncryptionStorage>(database_)) {}

// Defined where encryption_storage.hpp is included, since deleting storage_ needs the complete
// type.
SSSS::~SSSS() = default;

// Keys

std::optional<std::string> SSSS::defaultKeyId() const {
  const auto content = rooms_.accountData(std::string(kDefaultKeyType));
  if (!content || !content->is_object()) return std::nullopt;
  const auto key = content->find("key");
  if (key == content->end() || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

Future<void> SSSS::setDefaultKeyId(std::string keyId) {
  co_await setAccountDataAndWaitForSync(std::string(kDefaultKeyType), json{{"key", keyId}});
}

std::optional<SecretStorageKeyContent> SSSS::getKey(const std::string& keyId) const {
  const auto content = rooms_.accountData(keyType(keyId));
  if (!content || !content->is_object()) return std::nullopt;
  return record::read<SecretStorageKeyContent>(*content);
}

// Looks only at the description's algorithm; whether a private key fits is for checkKey to tell.
bool SSSS::isKeyValid(const std::string& keyId) const {
  const auto key = getKey(keyId);
  return key && key->algorithm == kSecretStorageAlgorithm;
}

// None when the type holds no secret, but an empty list when its "encrypted" object has no
// entries. The ids ascend, as json objects keep their keys sorted.
std::optional<std::vector<std::string>> SSSS::keyIdsFromType(const std::string& type) const {
  const auto content = rooms_.accountData(type);
  if (!content || !content->is_object()) return std::nullopt;
  const auto encrypted = content->find("encrypted");
  if (encrypted == content->end() || !encrypted->is_object()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& [id, entry] : encrypted->items()) ids.push_back(id);
  return ids;
}

std::optional<std::string> SSSS::keyIdFromType(const std::string& type) const {
  const auto ids = keyIdsFromType(type);
  if (!ids || ids->empty()) return std::nullopt;
  // The default key is preferred when it is among those the secret is encrypted for; otherwise the
  // first id in sort order is taken.
  const auto defaultId = defaultKeyId();
  if (defaultId && std::find(ids->begin(), ids->end(), *defaultId) != ids->end()) return defaultId;
  return ids->front();
}

// Repeats what createKey did for the description: encrypts 32 zero bytes under keys derived with
// an empty name, using the given iv, and compares the MAC of the result. An iv that is not 16
// bytes or a key that is not 32 counts as not fitting.
bool SSSS::keyFitsCheck(std::span<const std::uint8_t> key, std::string_view iv,
                        std::string_view mac) {
  const auto decodedIv = decodeBase64(iv);
  if (!decodedIv || decodedIv->size() != 16 || key.size() != kKeyLength) return false;
  const auto keys = deriveKeys(key, "");
  const std::array<std::uint8_t, kKeyLength> zeros{};
  const auto cipher = olm::aes256Ctr(zeros, key32(keys.aesKey), counterBlock(*decodedIv));
  const auto computed = olm::hmacSha256(keys.hmacKey.span(), cipher);
  return macsEqual(encodeBase64Unpadded(computed), mac);
}

Future<bool> SSSS::checkKey(SecretBuffer key, SecretStorageKeyContent info) {
  if (info.algorithm != kSecretStorageAlgorithm) throw InvalidPassphraseException();
  // Without an iv or a mac there is nothing to compare with, so the key counts as fitting.
  if (!info.iv || !info.mac) co_return true;
  co_return co_await tandrel::async::runInBackground(
      [key = std::move(key), iv = std::move(*info.iv), mac = std::move(*info.mac)] {
        return keyFitsCheck(key.span(), iv, mac);
      });
}

DerivedKeys SSSS::deriveKeys(std::span<const std::uint8_t> key, std::string_view name) {
  // The spec's eight zero bytes of salt: HMAC pads a short key with zeros,
  // so this is the same as the 32 that an empty salt stands for.
  const std::array<std::uint8_t, 8> salt{};
  // One 64-byte output is split: bytes 0 to 31 are the AES key, 32 to 63 the HMAC key. The name
  // goes into the derivation, so each secret type gets its own pair, and a ciphertext copied to
  // another type fails its MAC.
  SecretBuffer both(olm::hkdfSha256(key, salt, name, 2 * kKeyLength));
  DerivedKeys keys{SecretBuffer(both.span().first(kKeyLength)),
                   SecretBuffer(both.span().subspan(kKeyLength))};
  return keys;
}

EncryptedContent SSSS::encryptAes(std::string_view secret, std::span<const std::uint8_t> key,
                                  std::string_view name) {
  // The iv is stored as masked here, so a reader using it as it stands gets the same key stream.
  // Being random, it also makes the ciphertext differ when the same secret is stored again, which
  // cacheRowValid uses to notice a new entry.
  const auto iv = counterBlock(secureRandomBytes(16));
  const auto keys = deriveKeys(key, name);
  const auto ciphertext = olm::aes256Ctr(olm::bytesOf(secret), key32(keys.aesKey), iv);
  const auto mac = olm::hmacSha256(keys.hmacKey.span(), ciphertext);
  return {paddedBase64(iv), paddedBase64(ciphertext), paddedBase64(mac)};
}

std::string SSSS::decryptAes(const EncryptedContent& content, std::span<const std::uint8_t> key,
                             std::string_view name) {
  const auto keys = deriveKeys(key, name);
  const auto ciphertext = base64decodeUnpadded(content.ciphertext);
  const auto mac = olm::hmacSha256(keys.hmacKey.span(), ciphertext);
  // Tested before anything is decrypted: a wrong key, a wrong name or a changed ciphertext throws
  // here instead of giving garbage text.
  if (!macsEqual(encodeBase64Unpadded(mac), content.mac)) throw std::runtime_error("Bad MAC");
  const auto iv = base64decodeUnpadded(content.iv);
  if (iv.size() != 16) throw std::runtime_error("Bad MAC");
  SecretBuffer plain(olm::aes256Ctr(ciphertext, key32(keys.aesKey), counterBlock(iv)));
  return std::string(plain.text());
}

SecretBuffer SSSS::generateKeyFromPassphrase(const KeyFromPassphraseArgs& args) {
  const auto& info = args.info;
  if (info.algorithm != kPbkdf2Algorithm || !info.salt || !info.iterations) {
    throw InvalidPassphraseException();
  }
  // The salt text itself, not what it decodes to.
  return SecretBuffer(
      olm::pbkdf2Sha512(args.passphrase, olm::bytesOf(*info.salt), *info.iterations, kKeyLength));
}

Future<SecretBuffer> SSSS::keyFromPassphrase(std::string passphrase, PassphraseInfo info,
                                             Duration limit) {
  KeyFromPassphraseArgs args{std::move(passphrase), std::move(info)};
  // Refused at once, not after a worker.
  if (args.info.algorithm != kPbkdf2Algorithm || !args.info.salt || !args.info.iterations) {
    throw InvalidPassphraseException();
  }
  // The derivation runs in the background because its many iterations take long; the timeout
  // bounds the wait for it. The closure owns its arguments, so it does not depend on this frame.
  auto derived = tandrel::async::runInBackground(
      [args = std::move(args)] { return generateKeyFromPassphrase(args); });
  co_return co_await tandrel::async::timeout(std::move(derived), limit);
}

// `key` must be 32 bytes, as it is copied unchecked into the 35-byte buffer. The last byte is the
// XOR of the 34 before it, so the XOR of all 35 is 0, which decodeRecoveryKey tests. The 48
// characters come out as 12 groups of four with 11 spaces, 59 in all.
std::string SSSS::encodeRecoveryKey(std::span<const std::uint8_t> key) {
  SecretBuffer bytes(kRecoveryKeyLength);
  std::copy(kRecoveryKeyPrefix.begin(), kRecoveryKeyPrefix.end(), bytes.data());
  std::copy(key.begin(), key.end(), bytes.data() + kRecoveryKeyPrefix.size());
  std::uint8_t parity = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) parity ^= bytes.data()[i];
  bytes.data()[bytes.size() - 1] = parity;
  const auto plain = encodeBase58(bytes.span());
  std::string grouped;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped += ' ';
    grouped += plain[i];
  }
  return grouped;
}

SecretBuffer SSSS::decodeRecoveryKey(std::string_view text) {
  const auto bytes = decodeBase58(withoutWhitespace(text));
  std::uint8_t parity = 0;
  for (const auto byte : bytes.span()) parity ^= byte;
  if (parity != 0) throw InvalidPassphraseException();
  // Empty text passes the parity test, since the XOR of no bytes is 0, and is refused here. The
  // size is tested first because bytes 0 and 1 are read next.
  if (bytes.size() < kRecoveryKeyPrefix.size() || bytes.data()[0] != kRecoveryKeyPrefix[0] ||
      bytes.data()[1] != kRecoveryKeyPrefix[1]) {
    throw InvalidPassphraseException();
  }
  if (bytes.size() != kRecoveryKeyLength) throw InvalidPassphraseException();
  return SecretBuffer(bytes.span().subspan(kRecoveryKeyPrefix.size(), kKeyLength));
}

// A quick guess without a parity check: the fixed length and prefix make a recovery key 48
// characters that start with "Es". A passphrase can look the same, which unlock allows for.
bool SSSS::looksLikeRecoveryKey(std::string_view text) {
  const auto plain = withoutWhitespace(text);
  return plain.size() == 48 && plain.starts_with("Es");
}

Future<OpenSSSS> SSSS::createKey(std::optional<std::string> passphrase) {
  SecretStorageKeyContent description;
  SecretBuffer key;
  if (passphrase) {
    // 64 random bytes become 88 characters of padded base64, and that text is itself the salt.
    // `info` is copied into the description before it is moved into the derivation.
    PassphraseInfo info{std::string(kPbkdf2Algorithm), paddedBase64(secureRandomBytes(64)),
                        kPassphraseIterations, 256};
    description.passphrase = info;
    key = co_await keyFromPassphrase(std::move(*passphrase), std::move(info), kCreateDerivationLimit);
  } else {
    key = SecretBuffer(secureRandomBytes(kKeyLength));
  }
  const std::array<std::uint8_t, kKeyLength> zeros{};
  const std::string_view zeroText(reinterpret_cast<const char*>(zeros.data()), zeros.size());
  // The name must be empty, as in keyFitsCheck. Only the iv and the mac are kept, because the
  // ciphertext of the zeros can be computed again from the key.
  auto check = encryptAes(zeroText, key.span(), "");
  description.iv = std::move(check.iv);
  description.mac = std::move(check.mac);
  description.algorithm = std::string(kSecretStorageAlgorithm);

  std::string keyId;
  // Draws again while the account data has a description under the id, so no known key is
  // overwritten. 24 bytes give 32 characters without padding.
  do {
    keyId = paddedBase64(secureRandomBytes(24));
  } while (rooms_.accountData(keyType(keyId)));
  // open reads the description from account data, so it must have come back through sync first.
  // The new key is not made the default here; that takes a call of setDefaultKeyId.
  co_await setAccountDataAndWaitForSync(keyType(keyId), record::write<json>(description));
  auto opened = open(keyId);
  co_await opened.setPrivateKey(std::move(key));
  co_return opened;
}

OpenSSSS SSSS::open(std::optional<std::string> keyIdOrType) const {
  if (!keyIdOrType) {
    keyIdOrType = defaultKeyId();
    if (!keyIdOrType) throw std::runtime_error("Dont know what to open");
  }
  // A secret's type resolves to a key it is encrypted with; text that resolves to none is taken as
  // a key id itself.
  auto keyId = keyIdFromType(*keyIdOrType).value_or(*keyIdOrType);
  auto description = getKey(keyId);
  if (!description) throw std::runtime_error("Unknown key to open");
  return OpenSSSS(const_cast<SSSS&>(*this), std::move(keyId), std::move(*description));
}

// Secrets

bool SSSS::isSecret(const std::string& type) const {
  const auto content = rooms_.accountData(type);
  return content && content->is_object() && content->contains("encrypted") &&
         content->at("encrypted").is_object();
}

bool SSSS::isCachedType(const std::string& type) const {
  const auto& types = cachedSecretTypes();
  return std::find(types.begin(), types.end(), type) != types.end();
}

Future<void> SSSS::cacheSecret(std::string type, std::string keyId, std::string ciphertext,
                               std::string secret) {
  co_await storage_->storeSSSSCache(type, keyId, ciphertext, secret);
  // Memory follows the store: only what it kept is served.
  memoryCache_.insert_or_assign(type, SSSSCache{type, keyId, ciphertext, std::move(secret)});
  // Announces the key id, not the type, once the store and memory both have the secret.
  secretCached_.add(std::move(keyId));
}

// With `add`, the entries of other keys and the other members of the content stay; without it, the
// content is replaced. If key A has an entry and B is written, `add` leaves A and B, otherwise B
// alone. The type is the name used in the encryption, so reading needs the same type.
Future<void> SSSS::store(std::string type, std::string secret, std::string keyId, SecretBuffer key,
                         bool add) {
  const auto encrypted = encryptAes(secret, key.span(), type);
  json content{{"encrypted", json::object()}};
  if (add) {
    if (auto existing = rooms_.accountData(type); existing && existing->is_object()) {
      content = std::move(*existing);
      if (!content["encrypted"].is_object()) content["encrypted"] = json::object();
    }
  }
  content["encrypted"][keyId] = {
      {"iv", encrypted.iv}, {"ciphertext", encrypted.ciphertext}, {"mac", encrypted.mac}};
  // The echo has to come before the caching: cacheRowValid compares a row with the account data
  // and would refuse it until then.
  co_await setAccountDataAndWaitForSync(type, std::move(content));
  if (isCachedType(type)) {
    co_await cacheSecret(std::move(type), std::move(keyId), encrypted.ciphertext, std::move(secret));
  }
}

// Decrypts the entry of one key and, for a cached type, caches the result on the way, which is
// what maybeCacheAll calls it for. Each missing step throws its own message; a key that does not
// match throws "Bad MAC" from decryptAes.
Future<std::string> SSSS::getStored(std::string type, std::string keyId, SecretBuffer key) {
  const auto content = rooms_.accountData(type);
  if (!content) throw std::runtime_error("Not found");
  const auto encrypted = content->is_object() ? content->find("encrypted") : content->end();
  if (encrypted == content->end() || !encrypted->is_object()) {
    throw std::runtime_error("Content is not encrypted");
  }
  const auto entry = encrypted->find(keyId);
  if (entry == encrypted->end()) throw std::runtime_error("Wrong / unknown key: " + type + ", " + keyId);
  const auto text = [&](const char* name) -> std::optional<std::string> {
    if (!entry->is_object()) return std::nullopt;
    const auto found = entry->find(name);
    if (found == entry->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto iv = text("iv");
  const auto ciphertext = text("ciphertext");
  const auto mac = text("mac");
  if (!iv || !ciphertext || !mac) {
    throw std::runtime_error("Wrong types for encrypted content or missing keys.");
  }
  auto secret = decryptAes({*iv, *ciphertext, *mac}, key.span(), type);
  if (isCachedType(type)) co_await cacheSecret(type, keyId, *ciphertext, secret);
  co_return secret;
}

// A row counts only while the account data holds the identical ciphertext under the row's key. A
// secret stored anew has another ciphertext, so old rows go stale without being removed, and no
// key is needed to tell.
bool SSSS::cacheRowValid(const SSSSCache& row, const std::vector<std::string>& keyIds) const {
  if (!row.keyId || !row.ciphertext || !row.type) return false;
  if (std::find(keyIds.begin(), keyIds.end(), *row.keyId) == keyIds.end()) return false;
  const auto content = rooms_.accountData(*row.type);
  const auto* entry = encryptedEntry(content, *row.keyId);
  if (!entry || !entry->is_object()) return false;
  const auto ciphertext = entry->find("ciphertext");
  return ciphertext != entry->end() && ciphertext->is_string() &&
         ciphertext->get<std::string>() == *row.ciphertext;
}

Future<std::optional<std::string>> SSSS::getCached(std::string type) {
  const auto keyIds = keyIdsFromType(type);
  if (!keyIds) co_return std::nullopt;
  // A stale entry in memory is not an error: the lookup goes on to the store, and a valid row from
  // there replaces it.
  if (const auto held = memoryCache_.find(type);
      held != memoryCache_.end() && cacheRowValid(held->second, *keyIds)) {
    co_return held->second.content;
  }
  auto row = co_await storage_->getSSSSCache(type);
  // Valid against the account data as it is after the read.
  const auto keyIdsNow = keyIdsFromType(type);
  if (!row || !keyIdsNow || !cacheRowValid(*row, *keyIdsNow) || !row->content) {
    co_return std::nullopt;
  }
  auto content = row->content;
  memoryCache_.insert_or_assign(type, std::move(*row));
  co_return content;
}

Future<void> SSSS::maybeCacheAll(std::string keyId, SecretBuffer key) {
  for (const auto& type : cachedSecretTypes()) {
    if (co_await getCached(type)) continue;
    try {
      // getStored takes the key by value, so each type gets a copy and the original lasts for the
      // whole loop.
      co_await getStored(type, keyId, SecretBuffer(key.span()));
    } catch (...) {
      // Not stored under this key, or not readable: nothing to cache.
    }
  }
}

// Completes once the local account data equals exactly what was sent, so the caller can then read
// its own write. `expected` is copied first because `content` is moved into the request.
Future<void> SSSS::setAccountDataAndWaitForSync(std::string type, json content) {
  const auto expected = content;
  co_await transport_.setAccountData(type, std::move(content));
  co_await waitForAccountData(
      type,
      [this, type, expected] {
        const auto current = rooms_.accountData(type);
        return current && *current == expected;
      },
      kAccountDataEchoLimit,
      "Timed out waiting for account data \"" + type + "\" from sync after setAccountData.");
}

Future<void> SSSS::waitForAccountData(std::string type, std::function<bool()> holds,
                                      Duration limit, std::string message) {
  if (holds()) co_return;
  // Each notice for this type evaluates `holds` again; notices for other types are passed over.
  auto seen = rooms_.accountDataChanges().firstWhere(
      [type, holds](const std::string& changed) { return changed == type && holds(); });
  // A change committed before the subscription is not announced again.
  if (holds()) co_return;
  try {
    co_await tandrel::async::timeout(std::move(seen), limit);
  } catch (const tandrel::async::TimeoutException&) {
    // The same exception type, now with a message naming what was waited for.
    throw tandrel::async::TimeoutException(message, limit);
  }
}

// Migration

namespace {

// Tests the shape only, three string members; whether they decode or decrypt is not tried.
bool validEntry(const json& entry) {
  if (!entry.is_object()) return false;
  for (const char* name : {"iv", "ciphertext", "mac"}) {
    const auto found = entry.find(name);
    if (found == entry.end() || !found->is_string()) return false;
  }
  return true;
}

// The result points into `content`, so callers keep that in a local variable while they use it.
const json* encryptedMap(const std::optional<json>& content) {
  if (!content || !content->is_object()) return nullptr;
  const auto encrypted = content->find("encrypted");
  return encrypted == content->end() || !encrypted->is_object() ? nullptr : &*encrypted;
}

}  // namespace

// Gives, for each secret type, the keys with a well-formed entry and a description of the
// supported algorithm. Types without such a key are left out, so an empty result means there is
// nothing to migrate.
SSSS::Analysis SSSS::analyzeEncryptedSecrets() const {
  Analysis analysis;
  for (const auto& type : rooms_.accountDataTypes()) {
    const auto content = rooms_.accountData(type);
    const auto* encrypted = encryptedMap(content);
    if (!encrypted) continue;
    std::set<std::string> keys;
    for (const auto& [keyId, entry] : encrypted->items()) {
      if (validEntry(entry) && isKeyValid(keyId)) keys.insert(keyId);
    }
    if (!keys.empty()) analysis.emplace(type, std::move(keys));
  }
  return analysis;
}

// One bad entry is enough, even beside good ones. A type without an "encrypted" object has none
// and gives false.
bool SSSS::hasInvalidEncryptedEntries(const std::string& type) const {
  const auto content = rooms_.accountData(type);
  const auto* encrypted = encryptedMap(content);
  if (!encrypted) return false;
  for (const auto& [keyId, entry] : encrypted->items()) {
    if (!validEntry(entry) || !isKeyValid(keyId)) return true;
  }
  return false;
}

// The preferred key comes first even if the analysis does not name it, and no id is repeated: with
// K2 preferred and a type held by K1, K2 and K3, the result is K2, K1, K3.
std::vector<std::string> SSSS::orderedCandidateKeyIds(const Analysis& analysis, const std::string& preferredKeyId) {
  std::vector<std::string> ids{preferredKeyId};
  for (const auto& [type, keys] : analysis) {
    for (const auto& keyId : keys) {
      if (std::find(ids.begin(), ids.end(), keyId) == ids.end()) ids.push_back(keyId);
    }
  }
  return ids;
}

// A key whose description is missing or unreadable gives none and a log line, so it does not stop
// the migration. No private key is supplied here, so the caller tests isUnlocked before using the
// result.
std::optional<OpenSSSS> SSSS::tryOpenAndUnlockKey(const std::string& keyId) const {
  try {
    return open(keyId);
  } catch (...) {
    Logs::instance().v("Skipping unavailable SSSS key " + keyId + " during migration",
                       describeException(std::current_exception()));
    return std::nullopt;
  }
}

Future<std::set<std::string>> SSSS::migrateSecretsToKey(std::map<std::string, OpenSSSS>& oldKeys, OpenSSSS& newKey,
                                                        OpenSSSS& preferred) {
  // Holds the work still to do. A type is erased once it is dealt with, so a later key does not
  // write it again; one that failed stays for the next key that has it.
  auto analysis = analyzeEncryptedSecrets();
  std::set<std::string> migrated;
  for (const auto& candidate : orderedCandidateKeyIds(analysis, preferred.keyId())) {
    std::optional<OpenSSSS> opened;
    OpenSSSS* source = nullptr;
    if (candidate == preferred.keyId()) {
      source = &preferred;
    } else if (const auto old = oldKeys.find(candidate); old != oldKeys.end()) {
      source = &old->second;
    } else if ((opened = tryOpenAndUnlockKey(candidate))) {
      source = &*opened;
    }
    if (!source || !source->isUnlocked()) continue;
    // Collected beforehand, because the loop below erases from `analysis` and would invalidate an
    // iteration over it.
    std::vector<std::string> types;
    for (const auto& [type, keys] : analysis) {
      if (keys.count(candidate)) types.push_back(type);
    }
    for (const auto& type : types) {
      try {
        const auto secret = co_await source->getStored(type);
        std::optional<std::string> existing;
        bool unreadable = false;
        // This fails as a matter of course when the new key has no entry for the type yet.
        // `existing` then stays none, which compares unequal to the secret, and the type is
        // stored.
        try {
          existing = co_await newKey.getStored(type);
        } catch (...) {
          unreadable = true;
        }
        if (unreadable) {
          Logs::instance().v("Could not check existing migrated secret " + type + " on destination key " +
                             newKey.keyId() + ", this is usually fine");
        }
        // The new key already has this value. Nothing is written and the type does not count as
        // migrated, so its other entries are not stripped afterwards.
        if (existing == secret) {
          analysis.erase(type);
          continue;
        }
        // Adding keeps the entries of the old keys, so the secret can still be read with them if a
        // later step fails.
        co_await newKey.store(type, secret, /*add=*/true);
        migrated.insert(type);
        analysis.erase(type);
      } catch (...) {
        Logs::instance().v("Could not migrate " + type + " using SSSS key " + candidate,
                           describeException(std::current_exception()));
      }
    }
    if (analysis.empty()) break;
  }
  // Runs after the candidate loop has ended. A failure in it reaches the caller, unlike those for
  // single types above.
  co_await validateAndStripMigratedSecrets(newKey, migrated);
  co_return migrated;
}

Future<void> SSSS::validateAndStripMigratedSecrets(OpenSSSS& newKey, std::set<std::string> migrated) {
  for (const auto& type : migrated) {
    // Reading back through the new key shows that its entry decrypts, and gives the value the
    // stripping compares with.
    auto secret = co_await newKey.getStored(type);
    co_await newKey.validateAndStripOtherKeys(type, std::move(secret));
  }
  co_await newKey.maybeCacheAll();
}

Future<void> SSSS::validateAndStripOtherKeys(std::string type, std::string secret, std::string keyId,
                                             SecretBuffer key) {
  // The remaining key must give the expected secret before other entries go, since afterwards they
  // could no longer be used to recover it.
  if (co_await getStored(type, keyId, SecretBuffer(key.span())) != secret) {
    throw std::runtime_error("Secrets do not match up!");
  }
  auto content = rooms_.accountData(type);
  if (!content) throw InvalidPassphraseException();
  if (!content->is_object() || !content->contains("encrypted") || !content->at("encrypted").is_object()) {
    throw std::runtime_error("Wrong type for encrypted content!");
  }
  auto& encrypted = (*content)["encrypted"];
  // erase returns the iterator that follows, so the loop header does not advance. Members beside
  // "encrypted" are kept.
  for (auto entry = encrypted.begin(); entry != encrypted.end();) {
    entry = entry.key() == keyId ? std::next(entry) : encrypted.erase(entry);
  }
  // Read again from the account data as it still is.
  if (co_await getStored(type, keyId, SecretBuffer(key.span())) != secret) {
    throw std::runtime_error("Secrets do not match up!");
  }
  // `content` is moved into the write, but its ciphertext is still needed: the cache row must
  // carry the one that account data now holds, or cacheRowValid refuses it.
  const std::optional<json> stripped = *content;
  co_await setAccountDataAndWaitForSync(type, std::move(*content));
  if (!isCachedType(type)) co_return;
  const auto* entry = encryptedEntry(stripped, keyId);
  const json* ciphertext = nullptr;
  if (entry && entry->is_object()) {
    const auto found = entry->find("ciphertext");
    if (found != entry->end() && found->is_string()) ciphertext = &*found;
  }
  if (!ciphertext) throw std::runtime_error("Wrong type for ciphertext!");
  co_await cacheSecret(std::move(type), std::move(keyId), ciphertext->get<std::string>(), std::move(secret));
}

// OpenSSSS

SecretBuffer OpenSSSS::copyOfKey() const {
  // The methods called with the key take it by value, so they get a copy and the handle stays
  // unlocked.
  if (!isUnlocked()) throw std::runtime_error("SSSS not unlocked");
  return SecretBuffer(privateKey_.span());
}

Future<void> OpenSSSS::setPrivateKey(SecretBuffer key) {
  // Checked on a copy before it is held, so on a failure the handle keeps the key it had, if any.
  const bool fits = co_await SSSS::checkKey(SecretBuffer(key.span()), keyData_);
  if (!fits) throw std::runtime_error("Invalid key");
  privateKey_ = std::move(key);
}

std::optional<std::string> OpenSSSS::recoveryKey() const {
  if (!isUnlocked()) return std::nullopt;
  return SSSS::encodeRecoveryKey(privateKey_.span());
}

Future<void> OpenSSSS::unlock(Unlock how) {
  if (how.keyOrPassphrase) {
    // Text shaped like a recovery key is tried as one first. If that fails and the description has
    // passphrase data, the same text is tried as a passphrase, since a 48-character one may also
    // start with "Es"; without such data the first error is thrown on.
    const auto text = std::move(*how.keyOrPassphrase);
    if (SSSS::looksLikeRecoveryKey(text)) {
      try {
        co_await unlock({.recoveryKey = text, .postUnlock = how.postUnlock});
        co_return;
      } catch (...) {
        if (!keyData_.passphrase) throw;
      }
    }
    if (!keyData_.passphrase) throw InvalidPassphraseException();
    co_await unlock({.passphrase = text, .postUnlock = how.postUnlock});
    co_return;
  }
  SecretBuffer candidate;
  // A passphrase takes precedence when both are given. With neither, the empty text decodes to no
  // bytes and decodeRecoveryKey throws InvalidPassphraseException.
  if (how.passphrase) {
    if (!keyData_.passphrase) throw InvalidPassphraseException();
    candidate = co_await SSSS::keyFromPassphrase(std::move(*how.passphrase), *keyData_.passphrase,
                                                 SSSS::kUnlockDerivationLimit);
  } else {
    candidate = SSSS::decodeRecoveryKey(how.recoveryKey.value_or(""));
  }
  const bool fits = co_await SSSS::checkKey(SecretBuffer(candidate.span()), keyData_);
  if (!fits) throw InvalidPassphraseException();
  privateKey_ = std::move(candidate);
  if (how.postUnlock) {
    // The key is already held, so a failure here is logged and the unlock stands. In the nested
    // calls above it therefore does not lead to the passphrase attempt.
    try {
      co_await postUnlock();
    } catch (...) {
      Logs::instance().e("Error during post unlock", describeException(std::current_exception()));
    }
  }
}

Future<void> OpenSSSS::postUnlock() {
  // Caching comes first, so the hook can already find the readable secrets in the cache.
  co_await maybeCacheAll();
  if (const auto& afterUnlock = ssss_->afterUnlock()) co_await afterUnlock(*this);
}

Future<void> OpenSSSS::validateAndStripOtherKeys(std::string type, std::string secret) {
  auto key = copyOfKey();
  co_await ssss_->validateAndStripOtherKeys(std::move(type), std::move(secret), keyId_, std::move(key));
}

Future<std::string> OpenSSSS::getStored(std::string type) {
  auto key = copyOfKey();
  co_return co_await ssss_->getStored(std::move(type), keyId_, std::move(key));
}

Future<void> OpenSSSS::maybeCacheAll() {
  auto key = copyOfKey();
  co_await ssss_->maybeCacheAll(keyId_, std::move(key));
}

Future<void> OpenSSSS::store(std::string type, std::string secret, bool add) {
  auto key = copyOfKey();
  co_await ssss_->store(type, secret, keyId_, std::move(key), add);
  // Another device may write the type in between: wait (bounded) until the
  // account data holds this secret under this key, on its notices.
  auto* ssss = ssss_;
  // Decrypts instead of comparing ciphertexts, so the same secret written under this key by
  // another device counts as well. The closure holds the pointer and its own key rather than this
  // handle, and copies of it share one key buffer. A missing or malformed entry means not matching
  // yet.
  const auto holds = [ssss, type, secret, keyId = keyId_,
                      key = std::make_shared<SecretBuffer>(copyOfKey())] {
    const auto content = ssss->accountData(type);
    const auto* entry = encryptedEntry(content, keyId);
    try {
      return entry && SSSS::decryptAes({entry->at("iv").get<std::string>(),
                                        entry->at("ciphertext").get<std::string>(),
                                        entry->at("mac").get<std::string>()},
                                       key->span(), type) == secret;
    } catch (...) {
      return false;
    }
  };
  if (!holds()) Logs::instance().d("Wait for secret of " + type + " to match in accountdata");
  co_await ssss_->waitForAccountData(
      type, holds, SSSS::kStoredSecretLimit,
      "Timed out waiting for the secret " + type + " to match in account data.");
}

}  // namespace matrix::encryption
