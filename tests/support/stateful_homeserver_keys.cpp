/*
 * Holds device, one-time, fallback and cross-signing keys in memory, answers the key requests from
 * them and adds key counts and changed users to sync answers. Uploads fill devices_ and
 * crossSigning_, queries read both, and claims take one-time keys out of devices_. A change to a
 * user's public keys goes through noteKeysChanged(), which records a new stream position for that
 * user; the sync section compares it with the position the client has reached. putDevice() and
 * removeDevice() work on the same maps without a request.
 */
#include "tests/support/stateful_homeserver_keys.hpp"

#include <algorithm>

namespace tandrel::testing {

using nlohmann::json;

namespace {

constexpr const char* kClient = "/_matrix/client/v3";

Answer badParam(const std::string& message) {
  return StatefulHomeserver::error(400, "M_INVALID_PARAM", message);
}

// The part before the colon: "signed_curve25519:AAAA" gives "signed_curve25519". An id without a
// colon is returned whole.
std::string algorithmOf(const std::string& keyId) { return keyId.substr(0, keyId.find(':')); }

}  // namespace

// The handlers and the sync section capture this, so the object must not move or go away while the
// server may call them. crossSigningAuth is built from server_, which therefore has to stay
// declared before it in the class.
FakeKeyEndpoints::FakeKeyEndpoints(StatefulHomeserver& server) : server_(server) {
  using Auth = StatefulHomeserver::Auth;
  const std::string client = kClient;
  server_.addEndpoint("POST", client + "/keys/upload", Auth::required,
                      [this](FakeCall& call) { return upload(call); });
  server_.addEndpoint("POST", client + "/keys/query", Auth::required,
                      [this](FakeCall& call) { return query(call); });
  server_.addEndpoint("POST", client + "/keys/claim", Auth::required,
                      [this](FakeCall& call) { return claim(call); });
  server_.addEndpoint("POST", client + "/keys/device_signing/upload", Auth::required,
                      [this](FakeCall& call) { return uploadCrossSigning(call); });
  server_.addEndpoint("POST", client + "/keys/signatures/upload", Auth::required,
                      [this](FakeCall& call) { return uploadSignatures(call); });
  server_.addSyncSection([this](const FakeSession& session, std::optional<std::int64_t> since,
                                json& answer) {
    const auto* device = find(session.userId, session.deviceId);
    // A device that has uploaded nothing still gets an explicit count of 0, so a client can see
    // that it has to upload keys.
    answer["device_one_time_keys_count"] = device ? counts(*device) : json{{"signed_curve25519", 0}};
    auto unused = json::array();
    // The type is listed only until a claim hands out the fallback key; its absence tells the
    // client to upload a new one.
    if (device && !device->fallbackKeys.empty() && !device->fallbackUsed) {
      unused.push_back(algorithmOf(device->fallbackKeys.begin()->first));
    }
    answer["device_unused_fallback_key_types"] = unused;
    // Every device hears of new device keys, as if all shared a room.
    if (!since) return;
    auto changed = json::array();
    for (const auto& [userId, at] : keyChanges_) {
      // Strictly later than the client's position: a change at 7 is reported to a sync since 6,
      // but not again to one since 7.
      if (at > *since) changed.push_back(userId);
    }
    if (!changed.empty()) answer["device_lists"] = {{"changed", changed}, {"left", json::array()}};
  });
}

// Looks up without creating anything, unlike operator[] on the maps, and gives null when either
// the user or the device is unknown.
const FakeKeyEndpoints::Device* FakeKeyEndpoints::find(const std::string& userId,
                                                       const std::string& deviceId) const {
  const auto user = devices_.find(userId);
  if (user == devices_.end()) return nullptr;
  const auto device = user->second.find(deviceId);
  return device == user->second.end() ? nullptr : &device->second;
}

json FakeKeyEndpoints::counts(const Device& device) const {
  json counts = {{"signed_curve25519", 0}};
  for (const auto& [id, key] : device.oneTimeKeys) {
    // A new algorithm starts as null and becomes 1, later keys add to it. Two signed_curve25519
    // keys and one curve25519 key give 2 and 1; with no keys at all the 0 set above remains.
    auto& count = counts[algorithmOf(id)];
    count = count.is_number() ? count.get<std::int64_t>() + 1 : 1;
  }
  return counts;
}

Answer FakeKeyEndpoints::upload(FakeCall& call) {
  if (!call.body.is_object()) return StatefulHomeserver::error(400, "M_NOT_JSON", "Not JSON");
  const auto& session = call.session;
  // Works on a copy that replaces the stored device only at the end, so an upload refused halfway,
  // say at its third one-time key, leaves the held keys as they were. The lookup does create an
  // empty entry for a new device, which query() leaves out because its device keys are null.
  Device next = devices_[session.userId][session.deviceId];
  const auto deviceKeys = call.body.value("device_keys", json());
  if (!deviceKeys.is_null()) {
    if (!deviceKeys.is_object() || deviceKeys.value("user_id", "") != session.userId ||
        deviceKeys.value("device_id", "") != session.deviceId) {
      return badParam("User ID or device ID does not match the session");
    }
    next.deviceKeys = deviceKeys;
  }
  const auto oneTimeKeys = call.body.value("one_time_keys", json());
  if (oneTimeKeys.is_object()) {
    for (const auto& [id, key] : oneTimeKeys.items()) {
      const auto known = next.oneTimeKeys.find(id);
      // Sending the same key again under its id is accepted, so a client may repeat an upload. A
      // different key under an id still held is refused.
      if (known != next.oneTimeKeys.end() && known->second != key) {
        return badParam("One time key " + id + " already exists");
      }
      next.oneTimeKeys[id] = key;
    }
  }
  const auto fallbackKeys = call.body.value("fallback_keys", json());
  // A non-empty set replaces the old fallback keys as a whole and counts as unused again. A
  // missing or empty one keeps the old keys and their used mark.
  if (fallbackKeys.is_object() && !fallbackKeys.empty()) {
    next.fallbackKeys.clear();
    for (const auto& [id, key] : fallbackKeys.items()) next.fallbackKeys[id] = key;
    next.fallbackUsed = false;
  }
  auto& device = devices_[session.userId][session.deviceId];
  // Has to be compared before the move below overwrites the stored device. Uploading only one-time
  // or fallback keys does not put the user in anyone's changed list.
  const bool keysChanged = next.deviceKeys != device.deviceKeys;
  device = std::move(next);
  ++uploads;
  if (keysChanged) noteKeysChanged(session.userId);
  return Answer::json(200, {{"one_time_key_counts", counts(device)}});
}

// Replaces the device entirely: keys held before under that id are dropped, not merged, and the
// fallback keys start as unused. Key sets that are not objects, such as null, are taken as empty.
// Nothing is checked against a session, unlike in upload().
void FakeKeyEndpoints::putDevice(const std::string& userId, const std::string& deviceId, json deviceKeys,
                                 const json& oneTimeKeys, const json& fallbackKeys) {
  Device device;
  device.deviceKeys = std::move(deviceKeys);
  if (oneTimeKeys.is_object()) {
    for (const auto& [id, key] : oneTimeKeys.items()) device.oneTimeKeys[id] = key;
  }
  if (fallbackKeys.is_object()) {
    for (const auto& [id, key] : fallbackKeys.items()) device.fallbackKeys[id] = key;
  }
  devices_[userId][deviceId] = std::move(device);
  noteKeysChanged(userId);
}

void FakeKeyEndpoints::removeDevice(const std::string& userId, const std::string& deviceId) {
  const auto user = devices_.find(userId);
  // erase() returns how many entries it removed, so an unknown device ends here and no change is
  // announced.
  if (user == devices_.end() || !user->second.erase(deviceId)) return;
  noteKeysChanged(userId);
}

void FakeKeyEndpoints::noteKeysChanged(const std::string& userId) {
  // The position is recorded before changed() is called, so whatever that sets off already finds
  // the user's new position.
  keyChanges_[userId] = server_.bumpStream();
  server_.changed();
}

Answer FakeKeyEndpoints::uploadCrossSigning(FakeCall& call) {
  if (!call.body.is_object()) return StatefulHomeserver::error(400, "M_NOT_JSON", "Not JSON");
  // A value here is the answer to send instead of going on, so no key is looked at or stored until
  // the authentication is done.
  if (auto challenge = crossSigningAuth.check(call)) return std::move(*challenge);
  const std::vector<std::pair<const char*, const char*>> fields{
      {"master_key", "master"}, {"self_signing_key", "self_signing"}, {"user_signing_key", "user_signing"}};
  // All keys are checked before the second loop stores any; a valid master key sent along with a
  // bad self-signing key is not kept. Each key may be left out, but one that is given must name
  // the session's user and list its own usage.
  for (const auto& [field, usage] : fields) {
    const auto key = call.body.value(field, json());
    if (key.is_null()) continue;
    const auto usages = key.is_object() ? key.value("usage", json()) : json();
    if (!key.is_object() || key.value("user_id", "") != call.session.userId || !usages.is_array() ||
        std::find(usages.begin(), usages.end(), usage) == usages.end() || !key.value("keys", json()).is_object()) {
      return badParam(std::string("Invalid ") + field);
    }
  }
  for (const auto& [field, usage] : fields) {
    const auto key = call.body.value(field, json());
    // Only the usages in the body are replaced, and a new key takes the place of the old one
    // together with the signatures merged into that.
    if (!key.is_null()) crossSigning_[call.session.userId][usage] = key;
  }
  noteKeysChanged(call.session.userId);
  return Answer::json(200, json::object());
}

Answer FakeKeyEndpoints::uploadSignatures(FakeCall& call) {
  if (!call.body.is_object()) return StatefulHomeserver::error(400, "M_NOT_JSON", "Not JSON");
  // Recorded before the entries are looked at, so the list also has uploads whose keys all end up
  // in the failures.
  signatureUploads.push_back(call.body);
  json failures = json::object();
  // Adds signatures to those the key already has. Entries of other signers and other key ids stay,
  // while the same signer and key id is overwritten.
  const auto merge = [](json& target, const json& signedKey) {
    const auto signatures = signedKey.value("signatures", json::object());
    if (!signatures.is_object()) return;
    for (const auto& [signer, entries] : signatures.items()) {
      if (!entries.is_object()) continue;
      for (const auto& [keyId, signature] : entries.items()) target["signatures"][signer][keyId] = signature;
    }
  };
  for (const auto& [userId, keys] : call.body.items()) {
    if (!keys.is_object()) continue;
    bool changed = false;
    for (const auto& [keyId, signedKey] : keys.items()) {
      if (!signedKey.is_object()) continue;
      auto& user = devices_[userId];
      // The id in the body may be a device id or a cross-signing public key. Devices are tried
      // first, and one without uploaded device keys does not match.
      if (const auto device = user.find(keyId); device != user.end() && device->second.deviceKeys.is_object()) {
        merge(device->second.deviceKeys, signedKey);
        changed = true;
        continue;
      }
      bool found = false;
      for (auto& [usage, key] : crossSigning_[userId]) {
        const auto publicKeys = key.value("keys", json::object());
        // Cross-signing keys are matched by the value of their first "keys" entry: {"ed25519:abc":
        // "abc"} is found by "abc", not by "ed25519:abc".
        if (publicKeys.empty() || publicKeys.begin()->get<std::string>() != keyId) continue;
        merge(key, signedKey);
        found = changed = true;
      }
      if (!found) failures[userId][keyId] = {{"errcode", "M_NOT_FOUND"}, {"error", "Unknown key"}};
    }
    // Announced once per user after all of that user's keys, and not at all if every one of them
    // failed.
    if (changed) noteKeysChanged(userId);
  }
  return Answer::json(200, {{"failures", failures}});
}

json FakeKeyEndpoints::crossSigningKey(const std::string& userId, const std::string& usage) const {
  const auto user = crossSigning_.find(userId);
  if (user == crossSigning_.end()) return json();
  const auto key = user->second.find(usage);
  return key == user->second.end() ? json() : key->second;
}

Answer FakeKeyEndpoints::query(FakeCall& call) const {
  const auto requested = call.body.is_object() ? call.body.value("device_keys", json()) : json();
  if (!requested.is_object()) return badParam("Missing device_keys");
  json found = json::object();
  for (const auto& [userId, deviceIds] : requested.items()) {
    auto& users = found[userId];
    // Every user asked for gets an object, which stays empty for an unknown user.
    users = json::object();
    const auto user = devices_.find(userId);
    if (user == devices_.end()) continue;
    for (const auto& [deviceId, device] : user->second) {
      // An empty list, or anything that is not a list, asks for all devices of the user.
      const bool asked = !deviceIds.is_array() || deviceIds.empty() ||
                         std::find(deviceIds.begin(), deviceIds.end(), deviceId) != deviceIds.end();
      if (asked && !device.deviceKeys.is_null()) users[deviceId] = device.deviceKeys;
    }
  }
  json answer = {{"device_keys", found}, {"failures", json::object()}};
  for (const auto& [userId, deviceIds] : requested.items()) {
    const auto user = crossSigning_.find(userId);
    if (user == crossSigning_.end()) continue;
    for (const auto& [usage, key] : user->second) {
      // The user-signing key is shown to its owner only.
      if (usage == "user_signing" && userId != call.session.userId) continue;
      // The field is made from the usage, so "master" ends up under "master_keys". It appears only
      // if at least one user has such a key to show.
      answer[usage + "_keys"][userId] = key;
    }
  }
  return Answer::json(200, answer);
}

// Hands out at most one key per device asked for. Unknown devices, and those with no key of the
// wanted algorithm, are simply missing from the answer.
Answer FakeKeyEndpoints::claim(FakeCall& call) {
  const auto requested = call.body.is_object() ? call.body.value("one_time_keys", json()) : json();
  if (!requested.is_object()) return badParam("Missing one_time_keys");
  json claimed = json::object();
  for (const auto& [userId, deviceAlgorithms] : requested.items()) {
    if (!deviceAlgorithms.is_object()) continue;
    for (const auto& [deviceId, wanted] : deviceAlgorithms.items()) {
      const auto user = devices_.find(userId);
      if (user == devices_.end() || !wanted.is_string()) continue;
      const auto algorithm = wanted.get<std::string>();
      const auto device = user->second.find(deviceId);
      if (device == user->second.end()) continue;
      auto& keys = device->second;
      // The map is ordered by key id, so the lowest matching id goes first, whatever the order of
      // upload.
      auto key = std::find_if(keys.oneTimeKeys.begin(), keys.oneTimeKeys.end(),
                              [&](const auto& entry) { return algorithmOf(entry.first) == algorithm; });
      if (key != keys.oneTimeKeys.end()) {
        // Copied into the answer before the erase, which ends the iterator. Erasing is what keeps
        // a one-time key from being given out twice.
        claimed[userId][deviceId] = {{key->first, key->second}};
        keys.oneTimeKeys.erase(key);
        continue;
      }
      // Reached only when no one-time key matched. The fallback key is not erased, so later claims
      // get it again, and the used mark takes its type out of the sync answer.
      for (const auto& [id, fallback] : keys.fallbackKeys) {
        if (algorithmOf(id) != algorithm) continue;
        claimed[userId][deviceId] = {{id, fallback}};
        keys.fallbackUsed = true;
      }
    }
  }
  return Answer::json(200, {{"one_time_keys", claimed}, {"failures", json::object()}});
}

// Null for an unknown device as well as for one that has not uploaded its device keys. Signatures
// merged in by uploadSignatures() are included.
json FakeKeyEndpoints::deviceKeys(const std::string& userId, const std::string& deviceId) const {
  const auto* device = find(userId, deviceId);
  return device ? device->deviceKeys : json();
}

// Returns a copy, so a test can compare the keys from before and after a claim. An unknown device
// gives an empty map.
std::map<std::string, json> FakeKeyEndpoints::oneTimeKeys(const std::string& userId,
                                                          const std::string& deviceId) const {
  const auto* device = find(userId, deviceId);
  return device ? device->oneTimeKeys : std::map<std::string, json>{};
}

std::map<std::string, json> FakeKeyEndpoints::fallbackKeys(const std::string& userId,
                                                           const std::string& deviceId) const {
  const auto* device = find(userId, deviceId);
  return device ? device->fallbackKeys : std::map<std::string, json>{};
}

}  // namespace tandrel::testing
