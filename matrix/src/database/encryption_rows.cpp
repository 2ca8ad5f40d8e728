/*
 * Turns the encryption rows into JSON and back, with two ways of reading. The group session rows
 * are read strictly through field and text, which throw when a value is missing or has the wrong
 * type; the Olm session and secret rows go through optionalText, where such a value counts as
 * absent. The key names in each fromJson and toJson pair must stay equal, since stored rows are
 * found by them.
 */
#include "matrix/src/database/encryption_rows.hpp"

#include <stdexcept>

namespace matrix {
namespace {

// `is` is the type test to apply, such as &nlohmann::json::is_string. The result refers into
// `json`, so it must not outlive it.
const nlohmann::json& field(const nlohmann::json& json, const char* key, bool (nlohmann::json::*is)() const noexcept,
                            const char* what) {
  if (!json.is_object()) throw std::invalid_argument(std::string(what) + " is not an object");
  const auto found = json.find(key);
  if (found == json.end() || !((*found).*is)()) {
    throw std::invalid_argument(std::string(what) + " without a valid \"" + key + "\"");
  }
  return *found;
}

std::string text(const nlohmann::json& json, const char* key, const char* what) {
  return field(json, key, &nlohmann::json::is_string, what).get<std::string>();
}

// A number under the key reads just like no key at all, and the caller picks the fallback.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

StoredInboundGroupSession StoredInboundGroupSession::fromJson(const nlohmann::json& json) {
  constexpr const char* what = "Stored inbound group session";
  StoredInboundGroupSession row;
  row.roomId = text(json, "room_id", what);
  row.sessionId = text(json, "session_id", what);
  row.pickle = text(json, "pickle", what);
  row.content = text(json, "content", what);
  row.indexes = text(json, "indexes", what);
  row.allowedAtIndex = text(json, "allowed_at_index", what);
  // Not read through field, because absence is normal here; a mistyped value leaves it unset
  // instead of throwing.
  const auto uploaded = json.find("uploaded");
  if (uploaded != json.end() && uploaded->is_boolean()) row.uploaded = uploaded->get<bool>();
  row.senderKey = text(json, "sender_key", what);
  row.senderClaimedKeys = text(json, "sender_claimed_keys", what);
  return row;
}

nlohmann::json StoredInboundGroupSession::toJson() const {
  nlohmann::json json;
  json["room_id"] = roomId;
  json["session_id"] = sessionId;
  json["pickle"] = pickle;
  json["content"] = content;
  json["indexes"] = indexes;
  json["allowed_at_index"] = allowedAtIndex;
  if (uploaded) json["uploaded"] = *uploaded;
  json["sender_key"] = senderKey;
  json["sender_claimed_keys"] = senderClaimedKeys;
  return json;
}

OutboundGroupSessionRow OutboundGroupSessionRow::fromJson(const nlohmann::json& json) {
  constexpr const char* what = "Stored outbound group session";
  OutboundGroupSessionRow row;
  row.roomId = text(json, "room_id", what);
  row.pickle = text(json, "pickle", what);
  row.deviceIds = text(json, "device_ids", what);
  // The integer test turns away 1.5 as well as "1", so get cuts off no fraction.
  row.creationTime = field(json, "creation_time", &nlohmann::json::is_number_integer, what).get<std::int64_t>();
  return row;
}

nlohmann::json OutboundGroupSessionRow::toJson() const {
  return {{"room_id", roomId}, {"pickle", pickle}, {"device_ids", deviceIds}, {"creation_time", creationTime}};
}

OlmSessionRow OlmSessionRow::fromJson(const nlohmann::json& json) {
  OlmSessionRow row;
  // A row that is null or an array gives the defaults rather than an exception.
  if (!json.is_object()) return row;
  row.identityKey = optionalText(json, "identity_key").value_or("");
  row.pickle = optionalText(json, "pickle").value_or("");
  row.sessionId = optionalText(json, "session_id").value_or("");
  const auto lastReceived = json.find("last_received");
  if (lastReceived != json.end() && lastReceived->is_number_integer()) {
    row.lastReceived = lastReceived->get<std::int64_t>();
  }
  return row;
}

nlohmann::json OlmSessionRow::toJson() const {
  return {{"identity_key", identityKey}, {"pickle", pickle}, {"session_id", sessionId}, {"last_received", lastReceived}};
}

SSSSCache SSSSCache::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) return {};
  // Positional, so the order must follow the members of SSSSCache.
  return {optionalText(json, "type"), optionalText(json, "key_id"), optionalText(json, "ciphertext"),
          optionalText(json, "content")};
}

nlohmann::json SSSSCache::toJson() const {
  // A default json is null, so a secret with no field set would otherwise be written as null
  // instead of {}.
  auto json = nlohmann::json::object();
  if (type) json["type"] = *type;
  if (keyId) json["key_id"] = *keyId;
  if (ciphertext) json["ciphertext"] = *ciphertext;
  if (content) json["content"] = *content;
  return json;
}

}  // namespace matrix
