#pragma once

// What the layer's sources share for calling libolm; not for callers of the
// layer, which never see a libolm type.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <olm/olm.h>
#include <olm/pk.h>
#include <olm/sas.h>

#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/olm/olm_handle.hpp"
#include "matrix/encryption/utils/secret_buffer.hpp"

namespace matrix::olm::detail {

// Throws OlmException with "NOT_INITIALISED" before initOlmLibrary.
void requireOlmLibrary(const char* call);

inline const char* lastError(const OlmAccount* object) { return olm_account_last_error(object); }
inline const char* lastError(const OlmSession* object) { return olm_session_last_error(object); }
inline const char* lastError(const OlmOutboundGroupSession* object) {
  return olm_outbound_group_session_last_error(object);
}
inline const char* lastError(const OlmInboundGroupSession* object) {
  return olm_inbound_group_session_last_error(object);
}
inline const char* lastError(const OlmSAS* object) { return olm_sas_last_error(object); }
inline const char* lastError(const OlmPkSigning* object) { return olm_pk_signing_last_error(object); }
inline const char* lastError(const OlmPkEncryption* object) { return olm_pk_encryption_last_error(object); }
inline const char* lastError(const OlmPkDecryption* object) { return olm_pk_decryption_last_error(object); }
inline const char* lastError(const OlmUtility* object) { return olm_utility_last_error(object); }

// The result of a libolm call, or OlmException with the object's error text.
template <class T>
std::size_t check(const T* object, std::size_t result, const char* call) {
  if (result == olm_error()) throw OlmException(call, lastError(object));
  return result;
}

// The object of a handle; a moved-from wrapper has none.
template <class T>
T* live(const OlmHandle<T>& handle, const char* call) {
  if (!handle) throw OlmException(call, "NO_OBJECT");
  return handle.get();
}

[[noreturn]] void refuse(const char* call, const char* error);

// `length` bytes from the system's generator, wiped when done.
SecretBuffer randomBuffer(std::size_t length);
// A caller's random bytes for a libolm call that wants exactly `length` of
// them; copied, because some calls overwrite what they are given.
SecretBuffer exactRandom(std::span<const std::uint8_t> random, std::size_t length, const char* call);

// The unpadded base64 text of a key of `length` bytes as libolm reads it, from
// padded or unpadded base64; refuses other text ("INVALID_BASE64") and other
// lengths ("BAD_INPUT_LENGTH").
std::string keyText(std::string_view base64, std::size_t length, const char* call);
// The bytes of such a key; wiped when freed, since private keys pass here.
SecretBuffer keyBytes(std::string_view base64, std::size_t length, const char* call);

// Base64 text copied for libolm to decode in place, padding dropped; refused
// with "INVALID_BASE64" when it is not base64.
SecretBuffer base64Copy(std::string_view text, const char* call);
// A message's base64 text copied for libolm to decode in place, padding
// dropped; refused with "INVALID_BASE64" when it is not base64, and with
// "BAD_MESSAGE_FORMAT" when it decodes to fewer than `minimumBytes` or is
// longer than a message can be.
SecretBuffer messageCopy(std::string_view text, std::size_t minimumBytes, const char* call);
// The most bytes the base64 text in `copy` decodes to: a bound for the
// plaintext inside it.
inline std::size_t decodedLength(const SecretBuffer& copy) { return copy.size() * 3 / 4; }

// The text a libolm call writes of at most `length` bytes.
template <class T, class Write>
std::string readText(const T* object, std::size_t length, const char* call, Write write) {
  std::string text(length, '\0');
  text.resize(check(object, write(text.data(), text.size()), call));
  return text;
}

// Pickling shared by every object type.
template <class T>
std::string pickleObject(T* object, std::size_t (*length)(const T*),
                         std::size_t (*pickle)(T*, const void*, std::size_t, void*, std::size_t),
                         std::span<const std::uint8_t> key, const char* call) {
  return readText(object, length(object), call,
                  [&](char* out, std::size_t size) { return pickle(object, key.data(), key.size(), out, size); });
}

template <class T>
void unpickleObject(T* object, std::size_t (*unpickle)(T*, const void*, std::size_t, void*, std::size_t),
                    std::string_view pickled, std::span<const std::uint8_t> key, const char* call) {
  if (pickled.empty()) refuse(call, "CORRUPTED_PICKLE");
  // libolm decrypts the pickle in place: the copy holds the object's secrets.
  auto copy = base64Copy(pickled, call);
  check(object, unpickle(object, key.data(), key.size(), copy.data(), copy.size()), call);
}

// The plaintext of an Olm message of type 0 or 1 for `session`.
std::string decryptOlmMessage(OlmSession* session, std::size_t type, std::string_view body);

// The parts of libolm's key lists ({"curve25519": {"id": "key"}}).
std::map<std::string, std::string> curve25519KeysOf(std::string_view json, const char* call);

}  // namespace matrix::olm::detail
