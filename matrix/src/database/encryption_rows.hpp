#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// The stored row of an inbound Megolm session, keyed by its session id.
// Every field but `uploaded` is text; "content", "indexes",
// "allowed_at_index" and "sender_claimed_keys" hold JSON texts.
struct StoredInboundGroupSession {
  std::string roomId;
  std::string sessionId;
  std::string pickle;
  std::string content;
  std::string indexes;
  std::string allowedAtIndex;
  // Written only when set: the backup state lives in the upload queue, and
  // only rows of older stores carry it.
  std::optional<bool> uploaded;
  std::string senderKey;
  std::string senderClaimedKeys;

  // Throws std::invalid_argument for a row with a missing or mistyped field.
  static StoredInboundGroupSession fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const StoredInboundGroupSession&) const = default;
};

// The stored outbound Megolm session of a room.
struct OutboundGroupSessionRow {
  std::string roomId;
  std::string pickle;
  std::string deviceIds;  // JSON text of the devices that got the key
  std::int64_t creationTime = 0;  // milliseconds since the epoch

  // Throws std::invalid_argument for a row with a missing or mistyped field.
  static OutboundGroupSessionRow fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const OutboundGroupSessionRow&) const = default;
};

// One stored Olm session with a peer device.
struct OlmSessionRow {
  std::string identityKey;
  std::string pickle;
  std::string sessionId;
  std::int64_t lastReceived = 0;  // milliseconds since the epoch

  // Lenient: a missing or mistyped text reads as "", a missing time as 0;
  // the encryption finds out whether the pickle is usable.
  static OlmSessionRow fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const OlmSessionRow&) const = default;
};

// The cached secret of one secret type: under which key id and for which
// ciphertext of the account data it was cached, and the secret itself.
struct SSSSCache {
  std::optional<std::string> type;
  std::optional<std::string> keyId;
  std::optional<std::string> ciphertext;
  std::optional<std::string> content;

  // Fields that are not text read as absent.
  static SSSSCache fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const SSSSCache&) const = default;
};

}  // namespace matrix
