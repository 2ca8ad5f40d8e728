#include "tests/support/stateful_homeserver_keys.hpp"

#include <algorithm>

namespace tandrel::testing {

using nlohmann::json;

namespace {

constexpr const char* kClient = "/_matrix/client/v3";

Answer badParam(const std::string& message) {
  return StatefulHomeserver::error(400, "M_INVALID_PARAM", message);
}

std::string algorithmOf(const std::string& keyId) { return keyId.substr(0, keyId.find(':')); }

}  // namespace

FakeKeyEndpoints::FakeKeyEndpoints(StatefulHomeserver& server) : server_(server) {
  using Auth = StatefulHomeserver::Auth;
  const std::string client = kClient;
  server_.addEndpoint("POST", client + "/keys/upload", Auth::required,
                      [this](FakeCall& call) { return upload(call); });
  server_.addEndpoint("POST", client + "/keys/query", Auth::required,
                      [this](FakeCall& call) { return query(call); });
  server_.addEndpoint("POST", client + "/keys/claim", Auth::required,
                      [this](FakeCall& call) { return claim(call); });
  server_.addSyncSection([this](const FakeSession& session, std::optional<std::int64_t> since,
                                json& answer) {
    const auto* device = find(session.userId, session.deviceId);
    answer["device_one_time_keys_count"] = device ? counts(*device) : json{{"signed_curve25519", 0}};
    auto unused = json::array();
    if (device && !device->fallbackKeys.empty() && !device->fallbackUsed) {
      unused.push_back(algorithmOf(device->fallbackKeys.begin()->first));
    }
    answer["device_unused_fallback_key_types"] = unused;
    // Every device hears of new device keys, as if all shared a room.
    if (!since) return;
    auto changed = json::array();
    for (const auto& [userId, at] : keyChanges_) {
      if (at > *since) changed.push_back(userId);
    }
    if (!changed.empty()) answer["device_lists"] = {{"changed", changed}, {"left", json::array()}};
  });
}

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
    auto& count = counts[algorithmOf(id)];
    count = count.is_number() ? count.get<std::int64_t>() + 1 : 1;
  }
  return counts;
}

Answer FakeKeyEndpoints::upload(FakeCall& call) {
  if (!call.body.is_object()) return StatefulHomeserver::error(400, "M_NOT_JSON", "Not JSON");
  const auto& session = call.session;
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
      if (known != next.oneTimeKeys.end() && known->second != key) {
        return badParam("One time key " + id + " already exists");
      }
      next.oneTimeKeys[id] = key;
    }
  }
  const auto fallbackKeys = call.body.value("fallback_keys", json());
  if (fallbackKeys.is_object() && !fallbackKeys.empty()) {
    next.fallbackKeys.clear();
    for (const auto& [id, key] : fallbackKeys.items()) next.fallbackKeys[id] = key;
    next.fallbackUsed = false;
  }
  auto& device = devices_[session.userId][session.deviceId];
  const bool keysChanged = next.deviceKeys != device.deviceKeys;
  device = std::move(next);
  ++uploads;
  if (keysChanged) {
    keyChanges_[session.userId] = server_.bumpStream();
    server_.changed();
  }
  return Answer::json(200, {{"one_time_key_counts", counts(device)}});
}

Answer FakeKeyEndpoints::query(FakeCall& call) const {
  const auto requested = call.body.is_object() ? call.body.value("device_keys", json()) : json();
  if (!requested.is_object()) return badParam("Missing device_keys");
  json found = json::object();
  for (const auto& [userId, deviceIds] : requested.items()) {
    auto& users = found[userId];
    users = json::object();
    const auto user = devices_.find(userId);
    if (user == devices_.end()) continue;
    for (const auto& [deviceId, device] : user->second) {
      const bool asked = !deviceIds.is_array() || deviceIds.empty() ||
                         std::find(deviceIds.begin(), deviceIds.end(), deviceId) != deviceIds.end();
      if (asked && !device.deviceKeys.is_null()) users[deviceId] = device.deviceKeys;
    }
  }
  return Answer::json(200, {{"device_keys", found}, {"failures", json::object()}});
}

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
      auto key = std::find_if(keys.oneTimeKeys.begin(), keys.oneTimeKeys.end(),
                              [&](const auto& entry) { return algorithmOf(entry.first) == algorithm; });
      if (key != keys.oneTimeKeys.end()) {
        claimed[userId][deviceId] = {{key->first, key->second}};
        keys.oneTimeKeys.erase(key);
        continue;
      }
      for (const auto& [id, fallback] : keys.fallbackKeys) {
        if (algorithmOf(id) != algorithm) continue;
        claimed[userId][deviceId] = {{id, fallback}};
        keys.fallbackUsed = true;
      }
    }
  }
  return Answer::json(200, {{"one_time_keys", claimed}, {"failures", json::object()}});
}

json FakeKeyEndpoints::deviceKeys(const std::string& userId, const std::string& deviceId) const {
  const auto* device = find(userId, deviceId);
  return device ? device->deviceKeys : json();
}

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
