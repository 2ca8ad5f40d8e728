#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/model/events/ciphertext_info.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

class BasicEvent;

// "ciphertext" is one of two shapes; the one it is not is silently absent.
struct MegolmCiphertextValue {
  template <class J>
  static std::optional<std::string> read(const BasicRecordReader<J>&, std::string_view,
                                         const J& value) {
    if (!value.is_string()) return std::nullopt;
    return value.template get<std::string>();
  }
  template <class J>
  static J write(const std::string& ciphertext) {
    return J(ciphertext);
  }
};

// Olm entries that cannot be read are left out, so one bad entry does not
// cost the others.
struct OlmCiphertextsValue {
  using Map = std::map<std::string, CiphertextInfo>;
  template <class J>
  static std::optional<Map> read(const BasicRecordReader<J>&, std::string_view, const J& value) {
    if (!value.is_object()) return std::nullopt;
    Map ciphertexts;
    for (auto it = value.begin(); it != value.end(); ++it) {
      try {
        ciphertexts.emplace(it.key(), record::read<CiphertextInfo>(it.value()));
      } catch (const TypeError&) {
        // Left out on purpose (see above).
      }
    }
    return ciphertexts;
  }
  template <class J>
  static J write(const Map& ciphertexts) {
    return record::Value<Map>::template write<J>(ciphertexts);
  }
};

// The content of "m.room.encrypted": one Megolm ciphertext, or Olm
// ciphertexts keyed by the recipient device's Curve25519 key. Never fails
// to read. Should both be set, the Olm ones are written.
struct RoomEncryptedContent {
  std::string algorithm;  // "" when not given
  std::string senderKey;  // "" when not given
  std::optional<std::string> deviceId;
  std::optional<std::string> sessionId;
  std::optional<std::string> ciphertextMegolm;
  std::optional<std::map<std::string, CiphertextInfo>> ciphertextOlm;

  static constexpr auto fields = record::fields(
      "RoomEncryptedContent", record::expected("algorithm", &RoomEncryptedContent::algorithm),
      record::expected("sender_key", &RoomEncryptedContent::senderKey),
      record::lenient("device_id", &RoomEncryptedContent::deviceId),
      record::lenient("session_id", &RoomEncryptedContent::sessionId),
      record::lenient<MegolmCiphertextValue>("ciphertext", &RoomEncryptedContent::ciphertextMegolm),
      record::lenient<OlmCiphertextsValue>("ciphertext", &RoomEncryptedContent::ciphertextOlm));

  // Logs when both ciphertexts are set, which should never happen.
  void checkWrite() const;

  bool operator==(const RoomEncryptedContent&) const = default;
};

// Reads the event's content; the event type is not looked at.
RoomEncryptedContent parsedRoomEncryptedContent(const BasicEvent& event);

}  // namespace matrix
