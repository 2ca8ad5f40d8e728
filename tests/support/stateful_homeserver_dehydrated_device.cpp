/*
 * Keeps at most one dehydrated device per user and serves it over GET, PUT and a paged events
 * endpoint. A PUT replaces the user's device here and passes its keys on to the key endpoints,
 * while events are read from the to-device store. Every handler tests `supported` first, so with
 * it off a request gets the unrecognized-request error and changes nothing.
 */
#include "tests/support/stateful_homeserver_dehydrated_device.hpp"

namespace tandrel::testing {

using nlohmann::json;

namespace {

constexpr const char* kPath = "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device";

Answer unsupported() { return StatefulHomeserver::error(400, "M_UNRECOGNIZED", "Unrecognized request"); }

}  // namespace

FakeDehydratedDevice::FakeDehydratedDevice(StatefulHomeserver& server, FakeKeyEndpoints& keys,
                                           FakeToDevice& toDevice)
    : server_(server), keys_(keys), toDevice_(toDevice) {
  using Auth = StatefulHomeserver::Auth;
  const std::string path = kPath;
  server_.addEndpoint("GET", path, Auth::required, [this](FakeCall& call) { return get(call); });
  server_.addEndpoint("PUT", path, Auth::required, [this](FakeCall& call) { return put(call); });
  server_.addEndpoint("POST", path + "/*/events", Auth::required, [this](FakeCall& call) { return events(call); });
}

json FakeDehydratedDevice::device(const std::string& userId) const {
  const auto found = devices_.find(userId);
  return found == devices_.end() ? json() : found->second;
}

Answer FakeDehydratedDevice::get(FakeCall& call) const {
  if (!supported) return unsupported();
  const auto found = devices_.find(call.session.userId);
  if (found == devices_.end()) return StatefulHomeserver::error(404, "M_NOT_FOUND", "No dehydrated device");
  return Answer::json(200, found->second);
}

Answer FakeDehydratedDevice::put(FakeCall& call) {
  if (!supported) return unsupported();
  const auto& body = call.body;
  if (!body.is_object() || !body.value("device_id", json()).is_string() ||
      !body.value("device_data", json()).is_object()) {
    return StatefulHomeserver::error(400, "M_BAD_JSON", "A dehydrated device needs its id and data");
  }
  const auto deviceId = body.at("device_id").get<std::string>();
  const auto deviceKeys = body.value("device_keys", json());
  // The device keys must name the caller and the same device id as the body; missing keys fail
  // here too.
  if (!deviceKeys.is_object() || deviceKeys.value("user_id", "") != call.session.userId ||
      deviceKeys.value("device_id", "") != deviceId) {
    return StatefulHomeserver::error(400, "M_INVALID_PARAM", "User ID or device ID does not match");
  }
  // Only uploads that passed the checks are recorded, in the order they came.
  uploads.push_back(body);
  // The old one is deleted with its keys, as a server does.
  if (const auto old = devices_.find(call.session.userId); old != devices_.end()) {
    // Runs before the new entry and keys are stored: the old id is still readable, and an upload
    // that reuses the id does not lose its new keys.
    keys_.removeDevice(call.session.userId, old->second.at("device_id").get<std::string>());
  }
  // Just the id and data are kept, so a GET does not return the keys.
  devices_[call.session.userId] = {{"device_id", deviceId}, {"device_data", body.at("device_data")}};
  keys_.putDevice(call.session.userId, deviceId, deviceKeys, body.value("one_time_keys", json()),
                  body.value("fallback_keys", json()));
  return Answer::json(200, {{"device_id", deviceId}});
}

Answer FakeDehydratedDevice::events(FakeCall& call) {
  if (!supported) return unsupported();
  const auto found = devices_.find(call.session.userId);
  const auto& deviceId = call.args.at(0);
  if (found == devices_.end() || found->second.at("device_id") != deviceId) {
    return StatefulHomeserver::error(404, "M_NOT_FOUND", "No such dehydrated device");
  }
  const auto token = call.body.is_object() ? call.body.value("next_batch", json()) : json();
  // Null marks a request without a token, normally the first page.
  eventRequests.push_back(token);
  std::size_t from = 0;
  // The token is an index into the user's event list. With 250 events and the default limit, the
  // pages end at "100", "200" and "250"; asking again from "250" gives an empty page and the same
  // token.
  if (token.is_string()) from = std::stoul(token.get<std::string>());
  std::size_t limit = 100;
  // The limit comes from the query string, while the token comes from the body.
  if (const auto asked = call.request.query("limit")) limit = std::stoul(*asked);
  const auto all = toDevice_.eventsFor(call.session.userId, deviceId);
  auto page = json::array();
  std::size_t next = from;
  // A start past the end skips the loop, so the page is empty and the token comes back unchanged.
  for (; next < all.size() && page.size() < limit; ++next) page.push_back(all[next]);
  return Answer::json(200, {{"events", page}, {"next_batch", std::to_string(next)}});
}

}  // namespace tandrel::testing
