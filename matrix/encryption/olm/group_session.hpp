#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "matrix/encryption/olm/olm_handle.hpp"
#include "matrix/encryption/olm/session.hpp"

namespace matrix::olm {

// The Megolm session a device sends a room's messages with.
class OutboundGroupSession {
 public:
  static OutboundGroupSession create();
  // With the exact random bytes libolm takes (the initial ratchet, then the
  // Ed25519 seed): for a reproducible session.
  static OutboundGroupSession create(std::span<const std::uint8_t> random);
  static OutboundGroupSession fromPickle(std::string_view pickle, PickleKey key);
  static OutboundGroupSession fromOlmPickle(std::string_view pickle, std::string_view keyText);

  std::string pickle(PickleKey key) const;
  std::string id() const;
  // The key at the current message index, signed: what an m.room_key carries.
  std::string sessionKey() const;
  std::uint32_t messageIndex() const;
  // Advances the message index by one.
  std::string encrypt(std::string_view plaintext);

 private:
  OutboundGroupSession();

  detail::OlmHandle<OlmOutboundGroupSession> handle_;
};

struct GroupDecryption {
  std::string plaintext;
  std::uint32_t messageIndex = 0;
};

// A Megolm session received from another device (or our own), which decrypts
// the messages from its first known index on.
class InboundGroupSession {
 public:
  // From the signed session key of an m.room_key.
  static InboundGroupSession create(std::string_view sessionKey);
  // From an exported key (forwarded keys, backups, key files).
  static InboundGroupSession import(std::string_view exportedKey);
  static InboundGroupSession fromPickle(std::string_view pickle, PickleKey key);
  static InboundGroupSession fromOlmPickle(std::string_view pickle, std::string_view keyText);

  std::string pickle(PickleKey key) const;
  std::string id() const;
  std::uint32_t firstKnownIndex() const;
  // Throws OlmException, "UNKNOWN_MESSAGE_INDEX" for a message before the
  // first known index.
  GroupDecryption decrypt(std::string_view ciphertext);
  std::string exportAt(std::uint32_t messageIndex) const;
  std::string exportAtFirstKnownIndex() const;

 private:
  InboundGroupSession();

  detail::OlmHandle<OlmInboundGroupSession> handle_;
};

}  // namespace matrix::olm
