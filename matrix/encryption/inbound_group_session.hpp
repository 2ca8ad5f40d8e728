#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm_manager.hpp"
#include "matrix/src/database/encryption_rows.hpp"

namespace matrix::encryption {

// user id -> Curve25519 key -> the first message index that device may be
// given on request.
using AllowedAtIndex = std::map<std::string, std::map<std::string, std::int64_t>>;

// An inbound Megolm session as the key manager holds it: the receiving half
// of one sender's room key, with the replay records of what it decrypted.
struct SessionKey {
  // The room key content it came from, as received.
  nlohmann::json content = nlohmann::json::object();
  // "key-<message index>" -> "<event id>|<origin_server_ts>".
  std::map<std::string, std::string> indexes;
  AllowedAtIndex allowedAtIndex;
  // None when the stored pickle could not be read.
  std::shared_ptr<olm::InboundGroupSession> inboundGroupSession;
  std::map<std::string, std::string> senderClaimedKeys;
  std::string senderKey;
  std::string roomId;
  std::string sessionId;

  bool isValid() const { return inboundGroupSession != nullptr; }
  // 0 without a library session.
  std::uint32_t firstKnownIndex() const;
  // The content's "forwarding_curve25519_key_chain", texts only.
  std::vector<std::string> forwardingCurve25519KeyChain() const;

  // From a stored row: maps that do not parse read as empty, entries of the
  // wrong type are skipped, and a pickle that opens under none of the keys
  // leaves the session not valid.
  static SessionKey fromDb(const StoredInboundGroupSession& row, const PickleKeyBytes& pickleKey,
                           const std::string& legacyKeyText);
  StoredInboundGroupSession toDb(const PickleKeyBytes& pickleKey) const;
};

std::string indexesJson(const std::map<std::string, std::string>& indexes);
std::string allowedAtIndexJson(const AllowedAtIndex& allowed);

}  // namespace matrix::encryption
