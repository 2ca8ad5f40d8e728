/*
 * Flattens sends into a list with one message per user and device, then gives a sync those that
 * match its session and are newer than its position. HTTP requests go through put(), which drops
 * repeats, while a test can call send() directly. Messages stay in the list after delivery, so
 * repeating a sync with the same position repeats its events.
 */
#include "tests/support/stateful_homeserver_to_device.hpp"

namespace tandrel::testing {

using nlohmann::json;

FakeToDevice::FakeToDevice(StatefulHomeserver& server) : server_(server) {
  server_.addEndpoint("PUT", "/_matrix/client/v3/sendToDevice/*/*", StatefulHomeserver::Auth::required,
                      [this](FakeCall& call) { return put(call); });
  server_.addSyncSection([this](const FakeSession& session, std::optional<std::int64_t> since, json& answer) {
    deliver(session, since, answer);
  });
}

Answer FakeToDevice::put(FakeCall& call) {
  // A body that is no object and a missing "messages" both end as null, so the one check below
  // covers them.
  const auto messages = call.body.is_object() ? call.body.value("messages", json()) : json();
  if (!messages.is_object()) return StatefulHomeserver::error(400, "M_BAD_JSON", "Missing messages");
  const auto& type = call.args.at(0);
  const auto& txnId = call.args.at(1);
  // A repeat is answered with 200 but neither recorded nor sent again. Validation comes earlier,
  // so a rejected request does not use up its transaction id.
  if (transactions_.emplace(call.session.userId, call.session.deviceId, txnId).second) {
    sent.push_back({call.session, type, txnId, messages});
    send(call.session, type, messages);
  }
  return Answer::json(200, json::object());
}

void FakeToDevice::send(const FakeSession& from, const std::string& type, const json& messages) {
  // One position for the whole send, so its messages fall on the same side of a client's since.
  const auto stream = server_.bumpStream();
  for (const auto& [userId, devices] : messages.items()) {
    if (!devices.is_object()) continue;
    for (const auto& [deviceId, content] : devices.items()) {
      messages_.push_back({stream, userId, deviceId, {{"sender", from.userId}, {"type", type}, {"content", content}}});
    }
  }
  server_.changed();
}

std::vector<json> FakeToDevice::eventsFor(const std::string& userId, const std::string& deviceId) const {
  std::vector<json> events;
  for (const auto& message : messages_) {
    if (message.userId == userId && message.deviceId == deviceId) events.push_back(message.event);
  }
  return events;
}

void FakeToDevice::deliver(const FakeSession& session, std::optional<std::int64_t> since, json& answer) const {
  auto events = json::array();
  for (const auto& message : messages_) {
    if (message.userId != session.userId) continue;
    if (message.deviceId != "*" && message.deviceId != session.deviceId) continue;
    if (since && message.stream <= *since) continue;
    events.push_back(message.event);
  }
  // Left out when nothing matches, so an idle sync answer gets no empty section.
  if (!events.empty()) answer["to_device"] = {{"events", events}};
}

}  // namespace tandrel::testing
