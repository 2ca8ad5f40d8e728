#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "matrix/encryption/olm/olm_handle.hpp"

namespace matrix::olm {

class Account;

// The 32-byte key every object of an account is pickled under.
using PickleKey = std::span<const std::uint8_t, 32>;

// An Olm message as it travels: type 0 (pre-key) or 1 (normal) and its body.
struct OlmMessage {
  static constexpr std::size_t preKey = 0;
  static constexpr std::size_t normal = 1;

  std::size_t type = preKey;
  std::string body;

  bool operator==(const OlmMessage&) const = default;
};

// A pairwise Olm session with one other device.
class Session {
 public:
  static Session fromPickle(std::string_view pickle, PickleKey key);
  // The older pickle format, keyed with the bytes of a text.
  static Session fromOlmPickle(std::string_view pickle, std::string_view keyText);

  std::string pickle(PickleKey key) const;
  std::string id() const;

  OlmMessage encrypt(std::string_view plaintext);
  // With the exact random bytes libolm takes (a new ratchet key, when it
  // needs one): for a reproducible message.
  OlmMessage encrypt(std::string_view plaintext, std::span<const std::uint8_t> random);
  // Throws OlmException when the message is not one of this session's.
  std::string decrypt(const OlmMessage& message);

 private:
  friend class Account;
  Session();

  detail::OlmHandle<OlmSession> handle_;
};

}  // namespace matrix::olm
