/*
 * Checks libolm and the random source at start-up, and holds the helpers through which the layer's
 * wrappers get object memory, random bytes, keys and message text in the form libolm takes. A
 * successful initOlmLibrary sets an atomic flag, and requireOlmLibrary turns a call made before
 * that into an OlmException. Key and message text is checked here and handed on as a copy, so
 * libolm can overwrite its input without touching the caller's. Object memory is wiped, shown to
 * an observer if one is set, and then freed.
 */
#include "matrix/encryption/olm/olm_library.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/encryption/olm/olm_support.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/secure_random.hpp"

namespace matrix::olm {
namespace {

std::atomic<bool> initialised{false};
std::atomic<detail::WipedMemoryObserver> wipedMemoryObserver{nullptr};

// No event may exceed 65536 bytes, so neither can a ciphertext inside one.
constexpr std::size_t maxMessageText = 65536;

// Explicit ASCII ranges keep the answer independent of the locale; '=' and the URL-safe '-' and
// '_' do not count as letters.
bool isBase64Letter(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

void initOlmLibrary() {
  std::uint8_t major = 0;
  olm_get_library_version(&major, nullptr, nullptr);
  if (major != 3) throw OlmException("olm_get_library_version", "UNSUPPORTED_VERSION");
  if (RAND_status() != 1) throw OlmException("RAND_status", "NOT_ENOUGH_RANDOM");
  // Set last, so a failed check leaves the flag as it was.
  initialised.store(true, std::memory_order_release);
}

bool olmLibraryInitialised() { return initialised.load(std::memory_order_acquire); }

namespace detail {

void* allocateOlmMemory(std::size_t size) {
  // libolm's objects hold 64-bit fields; operator new aligns for any of them.
  return ::operator new(size);
}

void wipeAndFreeOlmMemory(void* memory, std::size_t size) {
  // OPENSSL_cleanse, unlike a plain memset, is not optimised away just before a free. The observer
  // has to run between the wipe and the free, while the memory may still be read.
  OPENSSL_cleanse(memory, size);
  if (auto observer = wipedMemoryObserver.load(std::memory_order_acquire)) {
    observer(static_cast<const std::uint8_t*>(memory), size);
  }
  ::operator delete(memory);
}

void setWipedMemoryObserver(WipedMemoryObserver observer) {
  wipedMemoryObserver.store(observer, std::memory_order_release);
}

void resetOlmLibraryForTesting() { initialised.store(false, std::memory_order_release); }

void requireOlmLibrary(const char* call) {
  if (!olmLibraryInitialised()) throw OlmException(call, "NOT_INITIALISED");
}

void refuse(const char* call, const char* error) { throw OlmException(call, error); }

SecretBuffer randomBuffer(std::size_t length) { return SecretBuffer(secureRandomBytes(length)); }

SecretBuffer exactRandom(std::span<const std::uint8_t> random, std::size_t length, const char* call) {
  // More bytes than asked for are refused as well as fewer: 33 given where 32 are wanted also ends
  // in "NOT_ENOUGH_RANDOM".
  if (random.size() != length) refuse(call, "NOT_ENOUGH_RANDOM");
  return SecretBuffer(random);
}

SecretBuffer keyBytes(std::string_view base64, std::size_t length, const char* call) {
  SecretBuffer bytes;
  try {
    bytes = SecretBuffer(base64decodeUnpadded(base64));
  } catch (const FormatException&) {
    refuse(call, "INVALID_BASE64");
  }
  if (bytes.size() != length) refuse(call, "BAD_INPUT_LENGTH");
  return bytes;
}

std::string keyText(std::string_view base64, std::size_t length, const char* call) {
  // Decoding and encoding again brings both accepted forms to one: a 32-byte key given as 44
  // padded characters comes out as 43.
  return encodeBase64Unpadded(keyBytes(base64, length, call).span());
}

SecretBuffer base64Copy(std::string_view text, const char* call) {
  auto letters = text.size();
  while (letters > 0 && text.size() - letters < 2 && text[letters - 1] == '=') --letters;
  // Padding may be absent, but if present it must fill the text to a multiple of four: "QUI" and
  // "QUI=" pass, "QQ=" does not. One letter left over holds 6 bits, less than a byte, so that
  // length is refused. Empty text passes, which is why callers check for it or for a minimum
  // length themselves.
  if ((letters != text.size() && text.size() % 4 != 0) || letters % 4 == 1 ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(letters),
                   [](char c) { return isBase64Letter(static_cast<std::uint8_t>(c)); })) {
    refuse(call, "INVALID_BASE64");
  }
  return SecretBuffer(text.substr(0, letters));
}

SecretBuffer messageCopy(std::string_view text, std::size_t minimumBytes, const char* call) {
  // The size limit counts padding and comes first, so oversized text is never copied.
  if (text.size() > maxMessageText) refuse(call, "BAD_MESSAGE_FORMAT");
  auto copy = base64Copy(text, call);
  if (decodedLength(copy) < minimumBytes) refuse(call, "BAD_MESSAGE_FORMAT");
  return copy;
}

std::map<std::string, std::string> curve25519KeysOf(std::string_view json, const char* call) {
  std::map<std::string, std::string> keys;
  // Bad JSON, a missing "curve25519" entry and a key that is not a string all throw types derived
  // from json::exception, so one handler covers them and a half-filled map is never returned.
  try {
    const auto parsed = nlohmann::json::parse(json);
    for (const auto& [id, key] : parsed.at("curve25519").items()) {
      keys.emplace(id, key.get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    refuse(call, "BAD_KEY_LIST");
  }
  return keys;
}

}  // namespace detail
}  // namespace matrix::olm
