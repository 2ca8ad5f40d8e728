#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "matrix/encryption/olm/olm_handle.hpp"
#include "matrix/encryption/olm/session.hpp"

namespace matrix::olm {

struct IdentityKeys {
  std::string curve25519;
  std::string ed25519;
};

// What an incoming pre-key message yields: the new session and the text.
struct InboundSessionResult {
  Session session;
  std::string plaintext;
};

// A device's Olm account: its identity keys, one-time keys and fallback key.
class Account {
 public:
  static Account create();
  // With the exact random bytes libolm takes (Ed25519 seed, then Curve25519
  // private key): for a reproducible account.
  static Account create(std::span<const std::uint8_t> random);
  static Account fromPickle(std::string_view pickle, PickleKey key);
  // The older pickle format, keyed with the bytes of a text.
  static Account fromOlmPickle(std::string_view pickle, std::string_view keyText);

  std::string pickle(PickleKey key) const;

  IdentityKeys identityKeys() const;
  // The Ed25519 signature of `message`, unpadded base64.
  std::string sign(std::string_view message) const;

  std::size_t maxNumberOfOneTimeKeys() const;
  void generateOneTimeKeys(std::size_t count);
  void generateOneTimeKeys(std::size_t count, std::span<const std::uint8_t> random);
  void generateFallbackKey();
  void generateFallbackKey(std::span<const std::uint8_t> random);
  // Key id to Curve25519 key of the keys not yet marked as published.
  std::map<std::string, std::string> oneTimeKeys() const;
  std::map<std::string, std::string> unpublishedFallbackKey() const;
  void markKeysAsPublished();

  // Decrypts a pre-key message from the device with `theirIdentityKey`; only
  // when that works is the one-time key it used removed from the account.
  InboundSessionResult createInboundSession(std::string_view theirIdentityKey, std::string_view preKeyBody);
  Session createOutboundSession(std::string_view theirIdentityKey, std::string_view theirOneTimeKey) const;
  Session createOutboundSession(std::string_view theirIdentityKey, std::string_view theirOneTimeKey,
                                std::span<const std::uint8_t> random) const;

 private:
  Account();
  // With the caller's random bytes, or the system's when there are none.
  Session outboundSession(std::string_view theirIdentityKey, std::string_view theirOneTimeKey,
                          const std::span<const std::uint8_t>* random) const;

  detail::OlmHandle<OlmAccount> handle_;
};

}  // namespace matrix::olm
