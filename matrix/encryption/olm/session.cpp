/*
 * Keeps one libolm session behind a handle and turns libolm's calls, which first ask for a length
 * and then fill a buffer, into methods that return text. The loaders build an empty session and
 * fill it from a pickle. Encrypting and decrypting move the session's ratchet on in place, so a
 * pickle taken earlier no longer matches it and a caller that may have to undo a step must work on
 * a copy.
 */
#include "matrix/encryption/olm/session.hpp"

#include "matrix/encryption/olm/olm_support.hpp"

namespace matrix::olm {

using namespace detail;

namespace {

// An Olm message holds at least its version byte and, for a normal message,
// an 8-byte MAC after some payload; a pre-key message holds a normal one.
constexpr std::size_t minimumMessageBytes = 10;

}  // namespace

Session::Session() : handle_(olm_session_size(), olm_session, olm_clear_session) {}

Session Session::fromPickle(std::string_view pickle, PickleKey key) {
  requireOlmLibrary("olm_unpickle_session");
  Session session;
  unpickleObject(session.handle_.get(), olm_unpickle_session, pickle, key, "olm_unpickle_session");
  return session;
}

Session Session::fromOlmPickle(std::string_view pickle, std::string_view keyText) {
  requireOlmLibrary("olm_unpickle_session");
  Session session;
  // The key is the text's own bytes at their full length, neither padded nor cut to the 32 bytes
  // of a PickleKey.
  unpickleObject(session.handle_.get(), olm_unpickle_session, pickle,
                 {reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size()}, "olm_unpickle_session");
  return session;
}

std::string Session::pickle(PickleKey key) const {
  return pickleObject(live(handle_, "olm_pickle_session"), olm_pickle_session_length, olm_pickle_session, key,
                      "olm_pickle_session");
}

std::string Session::id() const {
  auto* session = live(handle_, "olm_session_id");
  return readText(session, olm_session_id_length(session), "olm_session_id",
                  [&](char* out, std::size_t size) { return olm_session_id(session, out, size); });
}

OlmMessage Session::encrypt(std::string_view plaintext) {
  auto* session = live(handle_, "olm_encrypt");
  // libolm asks for zero bytes when the next message needs no new ratchet key, so this buffer may
  // be empty.
  const auto random = randomBuffer(olm_encrypt_random_length(session));
  return encrypt(plaintext, random.span());
}

OlmMessage Session::encrypt(std::string_view plaintext, std::span<const std::uint8_t> random) {
  auto* session = live(handle_, "olm_encrypt");
  auto bytes = exactRandom(random, olm_encrypt_random_length(session), "olm_encrypt");
  OlmMessage message;
  // Type and length describe the next message, so both are asked for before olm_encrypt moves the
  // session past it.
  message.type = check(session, olm_encrypt_message_type(session), "olm_encrypt_message_type");
  message.body = readText(session, olm_encrypt_message_length(session, plaintext.size()), "olm_encrypt",
                          [&](char* out, std::size_t size) {
                            return olm_encrypt(session, plaintext.data(), plaintext.size(), bytes.data(), bytes.size(),
                                               out, size);
                          });
  return message;
}

std::string Session::decrypt(const OlmMessage& message) {
  return decryptOlmMessage(live(handle_, "olm_decrypt"), message.type, message.body);
}

namespace detail {

std::string decryptOlmMessage(OlmSession* session, std::size_t type, std::string_view body) {
  if (type != OlmMessage::preKey && type != OlmMessage::normal) refuse("olm_decrypt", "BAD_MESSAGE_TYPE");
  // libolm decodes the base64 in place and so destroys its input; the copy keeps the caller's
  // message intact for a try with another session.
  auto copy = messageCopy(body, minimumMessageBytes, "olm_decrypt");
  // The plaintext is shorter than the message that carries it.
  SecretBuffer plaintext(decodedLength(copy));
  plaintext.truncate(
      check(session, olm_decrypt(session, type, copy.data(), copy.size(), plaintext.data(), plaintext.size()),
            "olm_decrypt"));
  return std::string(plaintext.text());
}

}  // namespace detail

}  // namespace matrix::olm
