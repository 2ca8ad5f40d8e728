/*
 * Wraps the two ends of a Megolm group session. The outbound end encrypts and moves its ratchet on
 * by one with each message; its signed session key sets up an inbound end, which can decrypt from
 * that index onwards. An inbound session can be exported again at the same or a later index and
 * imported elsewhere, but not at an earlier one. Text that libolm would decode in place is copied
 * first, so the caller's strings stay unchanged.
 */
#include "matrix/encryption/olm/group_session.hpp"

#include "matrix/encryption/olm/olm_support.hpp"

namespace matrix::olm {

using namespace detail;

namespace {

// Version byte, 8-byte MAC and 64-byte signature around at least one byte.
constexpr std::size_t minimumMessageBytes = 1 + 8 + 64 + 1;
// Version, index, 128-byte ratchet and Ed25519 key; the session key adds a
// 64-byte signature.
constexpr std::size_t exportedKeyBytes = 1 + 4 + 128 + 32;
// 1 + 4 + 128 + 32 gives 165 bytes for an exported key, and 64 more give 229 for a session key. In
// unpadded base64 these are 220 and 306 characters, so one kind cannot pass for the other.
constexpr std::size_t sessionKeyBytes = exportedKeyBytes + 64;

// Only a view: the text must outlive each use of the result.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A session key or exported key, refused unless it is base64 of exactly its
// length; libolm overwrites the copy with the key's bytes.
SecretBuffer keyCopy(std::string_view text, std::size_t bytes, const char* call) {
  // A minimum of 0 leaves the length to the next line, which asks for equality and not just for a
  // lower limit.
  auto copy = messageCopy(text, 0, call);
  if (decodedLength(copy) != bytes) refuse(call, "BAD_SESSION_KEY");
  return copy;
}

}  // namespace

// Sets up the memory without any keys. The session is usable only after a factory has initialised
// or unpickled it.
OutboundGroupSession::OutboundGroupSession()
    : handle_(olm_outbound_group_session_size(), olm_outbound_group_session, olm_clear_outbound_group_session) {}

OutboundGroupSession OutboundGroupSession::create() {
  requireOlmLibrary("olm_init_outbound_group_session");
  OutboundGroupSession session;
  auto* object = session.handle_.get();
  // libolm asks for 160 bytes here: 128 for the ratchet and 32 for the signing key's seed.
  auto random = randomBuffer(olm_init_outbound_group_session_random_length(object));
  check(object, olm_init_outbound_group_session(object, random.data(), random.size()),
        "olm_init_outbound_group_session");
  return session;
}

// The bytes fix both the ratchet and the signing key, so the same input gives the same session id
// and the same messages. Reusing them for real traffic would encrypt different texts under the
// same keys.
OutboundGroupSession OutboundGroupSession::create(std::span<const std::uint8_t> random) {
  requireOlmLibrary("olm_init_outbound_group_session");
  OutboundGroupSession session;
  auto* object = session.handle_.get();
  auto bytes =
      exactRandom(random, olm_init_outbound_group_session_random_length(object), "olm_init_outbound_group_session");
  check(object, olm_init_outbound_group_session(object, bytes.data(), bytes.size()),
        "olm_init_outbound_group_session");
  return session;
}

OutboundGroupSession OutboundGroupSession::fromPickle(std::string_view pickle, PickleKey key) {
  requireOlmLibrary("olm_unpickle_outbound_group_session");
  OutboundGroupSession session;
  unpickleObject(session.handle_.get(), olm_unpickle_outbound_group_session, pickle, key,
                 "olm_unpickle_outbound_group_session");
  return session;
}

// The unpickling call is the one fromPickle uses; the key is the text's own bytes, taken without
// decoding.
OutboundGroupSession OutboundGroupSession::fromOlmPickle(std::string_view pickle, std::string_view keyText) {
  requireOlmLibrary("olm_unpickle_outbound_group_session");
  OutboundGroupSession session;
  unpickleObject(session.handle_.get(), olm_unpickle_outbound_group_session, pickle, bytesOf(keyText),
                 "olm_unpickle_outbound_group_session");
  return session;
}

// The pickle holds the ratchet at its current index. Restoring one that was taken before an
// encrypt makes the session use that index again, so store a new pickle after each message.
std::string OutboundGroupSession::pickle(PickleKey key) const {
  return pickleObject(live(handle_, "olm_pickle_outbound_group_session"), olm_pickle_outbound_group_session_length,
                      olm_pickle_outbound_group_session, key, "olm_pickle_outbound_group_session");
}

// The id is the session's public signing key in base64. The inbound session made from this one has
// the same key, so both sides report the same id.
std::string OutboundGroupSession::id() const {
  auto* session = live(handle_, "olm_outbound_group_session_id");
  return readText(session, olm_outbound_group_session_id_length(session), "olm_outbound_group_session_id",
                  [&](char* out, std::size_t size) {
                    return olm_outbound_group_session_id(session, reinterpret_cast<std::uint8_t*>(out), size);
                  });
}

// Take the key before encrypting the message its receivers should read. On a new session it starts
// at index 0; after one encrypt it starts at 1, and message 0 is out of reach for whoever gets
// that later key.
std::string OutboundGroupSession::sessionKey() const {
  auto* session = live(handle_, "olm_outbound_group_session_key");
  return readText(session, olm_outbound_group_session_key_length(session), "olm_outbound_group_session_key",
                  [&](char* out, std::size_t size) {
                    return olm_outbound_group_session_key(session, reinterpret_cast<std::uint8_t*>(out), size);
                  });
}

// The index the next message will get, not that of the last one sent.
std::uint32_t OutboundGroupSession::messageIndex() const {
  return olm_outbound_group_session_message_index(live(handle_, "olm_outbound_group_session_message_index"));
}

std::string OutboundGroupSession::encrypt(std::string_view plaintext) {
  auto* session = live(handle_, "olm_group_encrypt");
  // The message carries its index, whose encoding grows with the number, so the length is asked
  // for at the current index and before libolm advances it.
  return readText(session, olm_group_encrypt_message_length(session, plaintext.size()), "olm_group_encrypt",
                  [&](char* out, std::size_t size) {
                    return olm_group_encrypt(session, reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                             plaintext.size(), reinterpret_cast<std::uint8_t*>(out), size);
                  });
}

InboundGroupSession::InboundGroupSession()
    : handle_(olm_inbound_group_session_size(), olm_inbound_group_session, olm_clear_inbound_group_session) {}

// The key carries a signature made with the signing key inside it, and libolm refuses a key whose
// signature does not match. That shows the key is intact, not which device sent it.
InboundGroupSession InboundGroupSession::create(std::string_view sessionKey) {
  requireOlmLibrary("olm_init_inbound_group_session");
  auto copy = keyCopy(sessionKey, sessionKeyBytes, "olm_init_inbound_group_session");
  InboundGroupSession session;
  auto* object = session.handle_.get();
  check(object, olm_init_inbound_group_session(object, copy.data(), copy.size()), "olm_init_inbound_group_session");
  return session;
}

// An exported key has no signature, so its signing key is taken as given; it is first put to the
// test when a message is decrypted. The session can be exported again from its index onwards.
InboundGroupSession InboundGroupSession::import(std::string_view exportedKey) {
  requireOlmLibrary("olm_import_inbound_group_session");
  auto copy = keyCopy(exportedKey, exportedKeyBytes, "olm_import_inbound_group_session");
  InboundGroupSession session;
  auto* object = session.handle_.get();
  check(object, olm_import_inbound_group_session(object, copy.data(), copy.size()),
        "olm_import_inbound_group_session");
  return session;
}

InboundGroupSession InboundGroupSession::fromPickle(std::string_view pickle, PickleKey key) {
  requireOlmLibrary("olm_unpickle_inbound_group_session");
  InboundGroupSession session;
  unpickleObject(session.handle_.get(), olm_unpickle_inbound_group_session, pickle, key,
                 "olm_unpickle_inbound_group_session");
  return session;
}

InboundGroupSession InboundGroupSession::fromOlmPickle(std::string_view pickle, std::string_view keyText) {
  requireOlmLibrary("olm_unpickle_inbound_group_session");
  InboundGroupSession session;
  unpickleObject(session.handle_.get(), olm_unpickle_inbound_group_session, pickle, bytesOf(keyText),
                 "olm_unpickle_inbound_group_session");
  return session;
}

// The earliest known ratchet is stored too, so a restored session still reads messages from
// firstKnownIndex on.
std::string InboundGroupSession::pickle(PickleKey key) const {
  return pickleObject(live(handle_, "olm_pickle_inbound_group_session"), olm_pickle_inbound_group_session_length,
                      olm_pickle_inbound_group_session, key, "olm_pickle_inbound_group_session");
}

std::string InboundGroupSession::id() const {
  auto* session = live(handle_, "olm_inbound_group_session_id");
  return readText(session, olm_inbound_group_session_id_length(session), "olm_inbound_group_session_id",
                  [&](char* out, std::size_t size) {
                    return olm_inbound_group_session_id(session, reinterpret_cast<std::uint8_t*>(out), size);
                  });
}

std::uint32_t InboundGroupSession::firstKnownIndex() const {
  return olm_inbound_group_session_first_known_index(live(handle_, "olm_inbound_group_session_first_known_index"));
}

// Messages may come in any order from the first known index on, and libolm decrypts the same one
// again if asked. The index is returned with the text so that the caller can recognise a repeat.
GroupDecryption InboundGroupSession::decrypt(std::string_view ciphertext) {
  auto* session = live(handle_, "olm_group_decrypt");
  auto copy = messageCopy(ciphertext, minimumMessageBytes, "olm_group_decrypt");
  // The plaintext is shorter than the message that carries it.
  SecretBuffer plaintext(decodedLength(copy));
  GroupDecryption result;
  // The return value is the real plaintext length, and the buffer is cut to it before the text is
  // read; otherwise the unused tail would end up in the result.
  plaintext.truncate(check(session,
                           olm_group_decrypt(session, copy.data(), copy.size(), plaintext.data(), plaintext.size(),
                                             &result.messageIndex),
                           "olm_group_decrypt"));
  result.plaintext.assign(plaintext.text());
  return result;
}

// With a first known index of 5, exporting at 9 gives a key that reads from message 9 on, while 3
// fails because the ratchet cannot be turned back. The session itself keeps its own first index.
std::string InboundGroupSession::exportAt(std::uint32_t messageIndex) const {
  auto* session = live(handle_, "olm_export_inbound_group_session");
  return readText(session, olm_export_inbound_group_session_length(session), "olm_export_inbound_group_session",
                  [&](char* out, std::size_t size) {
                    return olm_export_inbound_group_session(session, reinterpret_cast<std::uint8_t*>(out), size,
                                                            messageIndex);
                  });
}

// Gives away as much as this session can read, which suits a backup; to share less, pass a later
// index to exportAt.
std::string InboundGroupSession::exportAtFirstKnownIndex() const { return exportAt(firstKnownIndex()); }

}  // namespace matrix::olm
