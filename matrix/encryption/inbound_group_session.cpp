/*
 * Converts inbound Megolm sessions between their database rows and the SessionKey held in memory.
 * Reading is lenient: damaged JSON columns become empty maps, and a pickle that cannot be opened
 * leaves a SessionKey without a library session, which callers detect with isValid. Writing
 * pickles under the key it is given, so a session opened through one of the fallbacks is in the
 * current form once it is stored again.
 */
#include "matrix/encryption/inbound_group_session.hpp"

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"

namespace matrix::encryption {

namespace {

// Text that does not parse and JSON that is not an object, such as "[]" or "null", both give an
// empty object, so callers can iterate without a check.
nlohmann::json objectFromText(const std::string& text) {
  try {
    auto parsed = parseJson<nlohmann::json>(text);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return nlohmann::json::object();
}

std::map<std::string, std::string> textMap(const nlohmann::json& object) {
  std::map<std::string, std::string> texts;
  if (!object.is_object()) return texts;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) texts.emplace(key, value.get<std::string>());
  }
  return texts;
}

// The pickle under this account's key, else the key of the user id, else
// the older library format.
std::shared_ptr<olm::InboundGroupSession> unpickle(const std::string& pickle, const PickleKeyBytes& key,
                                                   const std::string& legacyText) {
  try {
    // A wrong key shows up as an OlmException, which is swallowed so that the next way of reading
    // can be tried.
    return std::make_shared<olm::InboundGroupSession>(olm::InboundGroupSession::fromPickle(pickle, key));
  } catch (const olm::OlmException&) {
  }
  // When both keys are equal, a second attempt would only repeat the first failure.
  if (const auto legacyKey = toPickleKey(legacyText); legacyKey != key) {
    try {
      return std::make_shared<olm::InboundGroupSession>(
          olm::InboundGroupSession::fromPickle(pickle, legacyKey));
    } catch (const olm::OlmException&) {
    }
  }
  Logs::instance().d("Unable to unpickle inboundGroupSession. Try LibOlm format.");
  try {
    // The last attempt takes the text itself, not the key derived from it. If it fails as well,
    // the caller gets null.
    return std::make_shared<olm::InboundGroupSession>(
        olm::InboundGroupSession::fromOlmPickle(pickle, legacyText));
  } catch (const std::exception& e) {
    Logs::instance().e("[LibOlm] Unable to unpickle inboundGroupSession", e.what());
  }
  return nullptr;
}

}  // namespace

std::uint32_t SessionKey::firstKnownIndex() const {
  return inboundGroupSession ? inboundGroupSession->firstKnownIndex() : 0;
}

std::vector<std::string> SessionKey::forwardingCurve25519KeyChain() const {
  std::vector<std::string> chain;
  const auto found = content.find("forwarding_curve25519_key_chain");
  if (found == content.end() || !found->is_array()) return chain;
  // Entries that are not strings are dropped, so the chain's length, which decides between two
  // copies of a key, counts only texts.
  for (const auto& key : *found) {
    if (key.is_string()) chain.push_back(key.get<std::string>());
  }
  return chain;
}

SessionKey SessionKey::fromDb(const StoredInboundGroupSession& row, const PickleKeyBytes& pickleKey,
                              const std::string& legacyKeyText) {
  SessionKey session;
  session.content = objectFromText(row.content);
  session.indexes = textMap(objectFromText(row.indexes));
  const auto allowed = objectFromText(row.allowedAtIndex);
  for (const auto& [userId, keys] : allowed.items()) {
    if (!keys.is_object()) continue;
    // The user's entry is made before the keys are read, so a user without a usable index keeps an
    // empty map.
    auto& byKey = session.allowedAtIndex[userId];
    for (const auto& [key, index] : keys.items()) {
      // Only JSON integers count: 3 is kept, while 3.0 and "3" are skipped.
      if (index.is_number_integer()) byKey.emplace(key, index.get<std::int64_t>());
    }
  }
  session.senderClaimedKeys = textMap(objectFromText(row.senderClaimedKeys));
  // With no claimed keys in their own column, the room key content is consulted: first its map of
  // keys, then the single Ed25519 key. If the map is there but holds no strings, the single key is
  // not tried.
  if (session.senderClaimedKeys.empty()) {
    if (const auto claimed = session.content.find("sender_claimed_keys");
        claimed != session.content.end() && claimed->is_object()) {
      session.senderClaimedKeys = textMap(*claimed);
    } else if (const auto ed25519 = session.content.find("sender_claimed_ed25519_key");
               ed25519 != session.content.end() && ed25519->is_string()) {
      session.senderClaimedKeys.emplace("ed25519", ed25519->get<std::string>());
    }
  }
  session.roomId = row.roomId;
  session.sessionId = row.sessionId;
  session.senderKey = row.senderKey;
  session.inboundGroupSession = unpickle(row.pickle, pickleKey, legacyKeyText);
  return session;
}

// Used by toDb and by KeyManager::persistIndexes, so both write the column in the form that fromDb
// reads.
std::string indexesJson(const std::map<std::string, std::string>& indexes) {
  return nlohmann::json(indexes).dump();
}

std::string allowedAtIndexJson(const AllowedAtIndex& allowed) {
  return nlohmann::json(allowed).dump();
}

StoredInboundGroupSession SessionKey::toDb(const PickleKeyBytes& pickleKey) const {
  StoredInboundGroupSession row;
  row.roomId = roomId;
  row.sessionId = sessionId;
  // Without a library session the row gets an empty pickle instead of failing.
  row.pickle = inboundGroupSession ? inboundGroupSession->pickle(pickleKey) : std::string();
  row.content = content.dump();
  row.indexes = indexesJson(indexes);
  row.allowedAtIndex = allowedAtIndexJson(allowedAtIndex);
  row.senderKey = senderKey;
  row.senderClaimedKeys = nlohmann::json(senderClaimedKeys).dump();
  return row;
}

}  // namespace matrix::encryption
