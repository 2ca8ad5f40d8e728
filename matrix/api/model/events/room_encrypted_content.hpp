#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "matrix/api/model/events/ciphertext_info.hpp"

namespace matrix {

class BasicEvent;

// The content of "m.room.encrypted": one Megolm ciphertext, or Olm
// ciphertexts keyed by the recipient device's Curve25519 key.
struct RoomEncryptedContent {
  std::string algorithm;  // "" when not given
  std::string senderKey;  // "" when not given
  std::optional<std::string> deviceId;
  std::optional<std::string> sessionId;
  std::optional<std::string> ciphertextMegolm;
  std::optional<std::map<std::string, CiphertextInfo>> ciphertextOlm;

  // Never fails: Olm entries that cannot be read are left out.
  static RoomEncryptedContent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

// Reads the event's content; the event type is not looked at.
RoomEncryptedContent parsedRoomEncryptedContent(const BasicEvent& event);

}  // namespace matrix
