/*
 * Keeps a device's long-term Olm keys in a libolm account object and makes the sessions that start
 * from them. Each factory sets up an empty account and fills it from random bytes or a pickle
 * before handing it out. One-time and fallback keys are generated, read out for upload and then
 * marked as published, while the account keeps their private halves for incoming pre-key messages.
 * Creating an inbound session can change the account and an outbound one does not, so new keys or
 * a received session call for a fresh pickle if the change is to last.
 */
#include "matrix/encryption/olm/account.hpp"

#include <nlohmann/json.hpp>

#include "matrix/encryption/olm/olm_support.hpp"

namespace matrix::olm {

using namespace detail;

namespace {

// Counted in decoded bytes, not characters: 32 bytes are 43 characters of unpadded base64.
constexpr std::size_t curve25519KeyLength = 32;
constexpr std::size_t minimumPreKeyBytes = 10;

// The result is a view of the text's own memory and is valid only as long as that text.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// libolm objects live in memory the caller provides, hence the size, the function that sets the
// memory up and the one that wipes it. At this point the account has no keys; the factories add
// them.
Account::Account() : handle_(olm_account_size(), olm_account, olm_clear_account) {}

// The library check stands before the declaration because the constructor itself already calls
// into libolm for the object's size.
Account Account::create() {
  requireOlmLibrary("olm_create_account");
  Account account;
  auto* object = account.handle_.get();
  auto random = randomBuffer(olm_create_account_random_length(object));
  check(object, olm_create_account(object, random.data(), random.size()), "olm_create_account");
  return account;
}

Account Account::create(std::span<const std::uint8_t> random) {
  requireOlmLibrary("olm_create_account");
  Account account;
  auto* object = account.handle_.get();
  // libolm wants a writable buffer of exactly the length it asks for, which a span of const bytes
  // cannot be. For an account that is 64 bytes, 32 for each of the two keys.
  auto bytes = exactRandom(random, olm_create_account_random_length(object), "olm_create_account");
  check(object, olm_create_account(object, bytes.data(), bytes.size()), "olm_create_account");
  return account;
}

Account Account::fromPickle(std::string_view pickle, PickleKey key) {
  requireOlmLibrary("olm_unpickle_account");
  Account account;
  unpickleObject(account.handle_.get(), olm_unpickle_account, pickle, key, "olm_unpickle_account");
  return account;
}

// Ends in the same libolm call as fromPickle. Only the key differs: the characters of the text are
// handed on as they stand, without base64 decoding.
Account Account::fromOlmPickle(std::string_view pickle, std::string_view keyText) {
  requireOlmLibrary("olm_unpickle_account");
  Account account;
  unpickleObject(account.handle_.get(), olm_unpickle_account, pickle, bytesOf(keyText), "olm_unpickle_account");
  return account;
}

std::string Account::pickle(PickleKey key) const {
  return pickleObject(live(handle_, "olm_pickle_account"), olm_pickle_account_length, olm_pickle_account, key,
                      "olm_pickle_account");
}

IdentityKeys Account::identityKeys() const {
  auto* account = live(handle_, "olm_account_identity_keys");
  const auto json = readText(account, olm_account_identity_keys_length(account), "olm_account_identity_keys",
                             [&](char* out, std::size_t size) { return olm_account_identity_keys(account, out, size); });
  // libolm returns both public keys in one JSON object. A missing entry makes `at` throw instead
  // of yielding an empty key.
  const auto keys = nlohmann::json::parse(json);
  return {keys.at("curve25519").get<std::string>(), keys.at("ed25519").get<std::string>()};
}

// Signs the bytes exactly as given, so JSON has to arrive in the canonical form that the verifier
// will rebuild. The 64-byte signature comes back as 86 characters.
std::string Account::sign(std::string_view message) const {
  auto* account = live(handle_, "olm_account_sign");
  return readText(account, olm_account_signature_length(account), "olm_account_sign",
                  [&](char* out, std::size_t size) {
                    return olm_account_sign(account, message.data(), message.size(), out, size);
                  });
}

// The limit covers the keys the account stores, including published ones that no message has used
// yet.
std::size_t Account::maxNumberOfOneTimeKeys() const {
  auto* account = live(handle_, "olm_account_max_number_of_one_time_keys");
  return olm_account_max_number_of_one_time_keys(account);
}

void Account::generateOneTimeKeys(std::size_t count) {
  auto* account = live(handle_, "olm_account_generate_one_time_keys");
  // The length depends on the count: libolm takes 32 random bytes a key, so 5 keys need 160.
  const auto random = randomBuffer(olm_account_generate_one_time_keys_random_length(account, count));
  generateOneTimeKeys(count, random.span());
}

// Adds to the keys already there. Once the total passes maxNumberOfOneTimeKeys, libolm drops the
// oldest, and a pre-key message that was made with a dropped key can no longer be opened.
void Account::generateOneTimeKeys(std::size_t count, std::span<const std::uint8_t> random) {
  auto* account = live(handle_, "olm_account_generate_one_time_keys");
  auto bytes = exactRandom(random, olm_account_generate_one_time_keys_random_length(account, count),
                           "olm_account_generate_one_time_keys");
  check(account, olm_account_generate_one_time_keys(account, count, bytes.data(), bytes.size()),
        "olm_account_generate_one_time_keys");
}

void Account::generateFallbackKey() {
  auto* account = live(handle_, "olm_account_generate_fallback_key");
  const auto random = randomBuffer(olm_account_generate_fallback_key_random_length(account));
  generateFallbackKey(random.span());
}

// The fallback key in use until now is kept as the previous one, so messages already on their way
// can still be read; the one before that is lost.
void Account::generateFallbackKey(std::span<const std::uint8_t> random) {
  auto* account = live(handle_, "olm_account_generate_fallback_key");
  auto bytes = exactRandom(random, olm_account_generate_fallback_key_random_length(account),
                           "olm_account_generate_fallback_key");
  check(account, olm_account_generate_fallback_key(account, bytes.data(), bytes.size()),
        "olm_account_generate_fallback_key");
}

std::map<std::string, std::string> Account::oneTimeKeys() const {
  auto* account = live(handle_, "olm_account_one_time_keys");
  const auto json = readText(account, olm_account_one_time_keys_length(account), "olm_account_one_time_keys",
                             [&](char* out, std::size_t size) { return olm_account_one_time_keys(account, out, size); });
  return curve25519KeysOf(json, "olm_account_one_time_keys");
}

std::map<std::string, std::string> Account::unpublishedFallbackKey() const {
  auto* account = live(handle_, "olm_account_unpublished_fallback_key");
  const auto json =
      readText(account, olm_account_unpublished_fallback_key_length(account), "olm_account_unpublished_fallback_key",
               [&](char* out, std::size_t size) { return olm_account_unpublished_fallback_key(account, out, size); });
  return curve25519KeysOf(json, "olm_account_unpublished_fallback_key");
}

// Covers the one-time keys and the fallback key together: afterwards neither oneTimeKeys nor
// unpublishedFallbackKey reports them, though their private halves stay. Call it once the server
// has taken the keys, since keys marked too early are no longer offered for upload.
void Account::markKeysAsPublished() {
  auto* account = live(handle_, "olm_account_mark_keys_as_published");
  olm_account_mark_keys_as_published(account);
}

InboundSessionResult Account::createInboundSession(std::string_view theirIdentityKey, std::string_view preKeyBody) {
  auto* account = live(handle_, "olm_create_inbound_session_from");
  const auto identityKey = keyText(theirIdentityKey, curve25519KeyLength, "olm_create_inbound_session_from");
  Session session;
  auto* object = session.handle_.get();
  {
    // libolm decodes the base64 in place and so destroys its input. It gets a copy here, and the
    // decryption below starts again from the untouched text.
    auto copy = messageCopy(preKeyBody, minimumPreKeyBytes, "olm_create_inbound_session_from");
    check(object,
          olm_create_inbound_session_from(object, account, identityKey.data(), identityKey.size(), copy.data(),
                                          copy.size()),
          "olm_create_inbound_session_from");
  }
  auto plaintext = decryptOlmMessage(object, OlmMessage::preKey, preKeyBody);
  // Comes last on purpose: creating the session leaves the account alone, so a message that fails
  // to decrypt throws before this and its one-time key remains usable. Removing the key earlier
  // would let a damaged message use it up.
  check(account, olm_remove_one_time_keys(account, object), "olm_remove_one_time_keys");
  return {std::move(session), std::move(plaintext)};
}

Session Account::createOutboundSession(std::string_view theirIdentityKey, std::string_view theirOneTimeKey) const {
  return outboundSession(theirIdentityKey, theirOneTimeKey, nullptr);
}

Session Account::createOutboundSession(std::string_view theirIdentityKey, std::string_view theirOneTimeKey,
                                       std::span<const std::uint8_t> random) const {
  return outboundSession(theirIdentityKey, theirOneTimeKey, &random);
}

// Both public overloads end here. The pointer tells "no bytes given" from "an empty span given":
// null draws from the system, while an empty span still goes through exactRandom's length check.
Session Account::outboundSession(std::string_view theirIdentityKey, std::string_view theirOneTimeKey,
                                 const std::span<const std::uint8_t>* random) const {
  auto* account = live(handle_, "olm_create_outbound_session");
  const auto identityKey = keyText(theirIdentityKey, curve25519KeyLength, "olm_create_outbound_session");
  const auto oneTimeKey = keyText(theirOneTimeKey, curve25519KeyLength, "olm_create_outbound_session");
  Session session;
  auto* object = session.handle_.get();
  const auto length = olm_create_outbound_session_random_length(object);
  auto bytes = random ? exactRandom(*random, length, "olm_create_outbound_session") : randomBuffer(length);
  check(object,
        olm_create_outbound_session(object, account, identityKey.data(), identityKey.size(), oneTimeKey.data(),
                                    oneTimeKey.size(), bytes.data(), bytes.size()),
        "olm_create_outbound_session");
  return session;
}

}  // namespace matrix::olm
