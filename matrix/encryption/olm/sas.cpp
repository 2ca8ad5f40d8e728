/*
 * Wraps libolm's short authentication string object, from key agreement to the bytes and MACs both
 * sides compare. The order of calls matters: create makes the key pair, publicKey gives the half
 * to send, setTheirKey combines the other side's key into the shared secret, and generateBytes and
 * the two MAC methods derive from that secret. The methods can be const although libolm writes to
 * its object, since the handle hands out a non-const pointer.
 */
#include "matrix/encryption/olm/sas.hpp"

#include "matrix/encryption/olm/olm_support.hpp"

namespace matrix::olm {

using namespace detail;

namespace {

constexpr std::size_t curve25519KeyLength = 32;

using MacCall = std::size_t (*)(OlmSAS*, const void*, std::size_t, const void*, std::size_t, void*, std::size_t);

std::string mac(OlmSAS* sas, MacCall call, const char* name, std::string_view input, std::string_view info) {
  // The MAC key comes from the shared secret, which does not exist until setTheirKey has
  // succeeded.
  if (!olm_sas_is_their_key_set(sas)) refuse(name, "OLM_SAS_THEIR_KEY_NOT_SET");
  return readText(sas, olm_sas_mac_length(sas), name, [&](char* out, std::size_t size) {
    auto written = call(sas, input.data(), input.size(), info.data(), info.size(), out, size);
    // Both calls report success as 0; the MAC fills the buffer.
    return written == olm_error() ? written : size;
  });
}

}  // namespace

Sas::Sas() : handle_(olm_sas_size(), olm_sas, olm_clear_sas) {}

Sas Sas::create() {
  requireOlmLibrary("olm_create_sas");
  Sas sas;
  auto* object = sas.handle_.get();
  // Not const, because olm_create_sas takes a writable buffer for its random bytes; the overload
  // below copies the caller's for the same reason.
  auto random = randomBuffer(olm_create_sas_random_length(object));
  check(object, olm_create_sas(object, random.data(), random.size()), "olm_create_sas");
  return sas;
}

Sas Sas::create(std::span<const std::uint8_t> random) {
  requireOlmLibrary("olm_create_sas");
  Sas sas;
  auto* object = sas.handle_.get();
  auto bytes = exactRandom(random, olm_create_sas_random_length(object), "olm_create_sas");
  check(object, olm_create_sas(object, bytes.data(), bytes.size()), "olm_create_sas");
  return sas;
}

std::string Sas::publicKey() const {
  auto* sas = live(handle_, "olm_sas_get_pubkey");
  return readText(sas, olm_sas_pubkey_length(sas), "olm_sas_get_pubkey", [&](char* out, std::size_t size) {
    const auto result = olm_sas_get_pubkey(sas, out, size);
    return result == olm_error() ? result : size;
  });
}

void Sas::setTheirKey(std::string_view theirPublicKey) {
  auto* sas = live(handle_, "olm_sas_set_their_key");
  // libolm decodes the key in place, so it gets this local copy and the caller's text stays
  // intact.
  auto key = keyText(theirPublicKey, curve25519KeyLength, "olm_sas_set_their_key");
  check(sas, olm_sas_set_their_key(sas, key.data(), key.size()), "olm_sas_set_their_key");
}

// Both sides get the same bytes only if they pass the same info and count.
Bytes Sas::generateBytes(std::string_view info, std::size_t count) const {
  auto* sas = live(handle_, "olm_sas_generate_bytes");
  Bytes bytes(count);
  check(sas, olm_sas_generate_bytes(sas, info.data(), info.size(), bytes.data(), bytes.size()),
        "olm_sas_generate_bytes");
  return bytes;
}

std::string Sas::calculateMac(std::string_view input, std::string_view info) const {
  auto text = mac(live(handle_, "olm_sas_calculate_mac_fixed_base64"), olm_sas_calculate_mac_fixed_base64,
                  "olm_sas_calculate_mac_fixed_base64", input, info);
  // olm_sas_mac_length leaves room for padding that unpadded base64 lacks.
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

// The two libolm calls encode the MAC differently, so the texts differ for equal input and both
// sides must use the same method.
std::string Sas::calculateOldMac(std::string_view input, std::string_view info) const {
  auto text = mac(live(handle_, "olm_sas_calculate_mac"), olm_sas_calculate_mac, "olm_sas_calculate_mac", input, info);
  text.erase(text.find_last_not_of('\0') + 1);
  return text;
}

}  // namespace matrix::olm
