#include "matrix/api/model/sync_update.hpp"

#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "matrix/api/utils/json_nesting.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

constexpr std::string_view kFallbackKeyTypes = "device_unused_fallback_key_types";
constexpr std::string_view kUnstableFallbackKeyTypes =
    "org.matrix.msc2732.device_unused_fallback_key_types";

// Names a refused event for the log by its ids, never by its body. Reading
// never moves these texts out of the source.
std::string describeEvent(const nlohmann::json& event) {
  const auto text = [&](const char* key) -> std::string {
    const auto it = event.is_object() ? event.find(key) : event.end();
    return it != event.end() && it->is_string() ? it->get<std::string>() : "?";
  };
  if (event.is_object()) {
    if (const auto id = event.find("event_id"); id != event.end() && id->is_string()) {
      return id->get<std::string>();
    }
  }
  return "of type " + text("type") + " from " + text("sender");
}

// How an event of a list is read.
template <typename Event>
struct EventReader {
  template <typename J>
  static Event read(J&& json) {
    return record::read<Event>(std::forward<J>(json));
  }
};
template <>
struct EventReader<Presence> {
  template <typename J>
  static Presence read(J&& json) {
    return Presence(record::read<BasicEventWithSender>(std::forward<J>(json)));
  }
};

// One event of a list, read on its own: an event that cannot be read is
// logged and dropped alone, so that one malformed event costs neither its
// room nor the answer (a failed answer would fail again on every retry).
template <typename Event, typename List, typename J>
void appendEvent(std::vector<Event>& events, J& event, std::string_view where) {
  try {
    if constexpr (std::is_const_v<std::remove_reference_t<List>> ||
                  std::is_lvalue_reference_v<List>) {
      events.push_back(EventReader<Event>::read(static_cast<const nlohmann::json&>(event)));
    } else {
      events.push_back(EventReader<Event>::read(std::move(event)));
    }
  } catch (const TypeError& error) {
    Logs::instance().w("Dropped event " + describeEvent(event) + " in " + std::string(where),
                       error.what());
  }
}

// The "events" list of an events section, each event read by appendEvent.
// Absent unless the section is an object of lists that has "events".
template <typename Event, typename J>
std::optional<std::vector<Event>> readEventsSection(
    J&& json, std::string_view key,
    std::source_location where = std::source_location::current()) {
  auto* section = tryGetMapRef<std::string, JsonList>(json, key, TryGet::optional, where);
  if (section == nullptr) return std::nullopt;
  auto events = section->find("events");
  if (events == section->end()) return std::nullopt;
  std::vector<Event> result;
  result.reserve(events->size());
  for (auto& event : *events) appendEvent<Event, J>(result, event, key);
  return result;
}

template <typename Event>
nlohmann::json eventList(const std::vector<Event>& events) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& event : events) list.push_back(record::write<nlohmann::json>(event));
  return list;
}

template <typename Event>
nlohmann::json eventsSection(const std::vector<Event>& events) {
  return {{"events", eventList(events)}};
}

// A full event put into stripped state keeps its own form.
nlohmann::json eventsSection(const StrippedStateList& events) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& event : events) {
    if (const auto* full = dynamic_cast<const MatrixEvent*>(event.get())) {
      list.push_back(record::write<nlohmann::json>(*full));
    } else {
      list.push_back(record::write<nlohmann::json>(*event));
    }
  }
  return {{"events", std::move(list)}};
}

template <typename J>
std::optional<StrippedStateList> readStrippedState(J&& json, std::string_view key) {
  auto events = readEventsSection<StrippedStateEvent>(std::forward<J>(json), key);
  if (!events) return std::nullopt;
  StrippedStateList result;
  result.reserve(events->size());
  for (auto& event : *events) {
    result.push_back(std::make_shared<const StrippedStateEvent>(std::move(event)));
  }
  return result;
}

template <typename J>
void requireObject(const J& json, std::string_view record) {
  if (!json.is_object()) {
    throw TypeError("Expected \"Map<String, dynamic>\" for " + std::string(record) +
                    " but got \"" + std::string(jsonKindName(json)) + "\"");
  }
}

// The value passed on as the source was given: copied from an lvalue, moved
// from an rvalue.
template <typename J, typename V>
decltype(auto) pass(V& value) {
  if constexpr (std::is_const_v<std::remove_reference_t<J>> || std::is_lvalue_reference_v<J>) {
    return static_cast<const V&>(value);
  } else {
    return std::move(value);
  }
}

// A room map: each room read on its own. A room that cannot be read is left
// out, silently, so that one bad room does not cost the others.
template <typename Update, typename J>
std::optional<std::map<std::string, Update>> readRoomMap(J&& json, std::string_view key) {
  auto* rooms = tryGetMapRef<std::string, nlohmann::json>(json, key);
  if (rooms == nullptr) return std::nullopt;
  std::map<std::string, Update> result;
  for (auto it = rooms->begin(); it != rooms->end(); ++it) {
    try {
      result.emplace_hint(result.end(), it.key(), Update::fromJson(pass<J>(it.value())));
    } catch (...) {
      // Left out on purpose (see above).
    }
  }
  return result;
}

template <typename Update>
nlohmann::json roomMap(const std::map<std::string, Update>& rooms) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [roomId, update] : rooms) json[roomId] = update.toJson();
  return json;
}

template <typename J>
TimelineUpdate readTimeline(J&& json) {
  TimelineUpdate timeline;
  if (auto* events = tryGetListRef<nlohmann::json>(json, "events")) {
    timeline.events.emplace();
    timeline.events->reserve(events->size());
    for (auto& event : *events) appendEvent<MatrixEvent, J>(*timeline.events, event, "timeline");
  }
  timeline.limited = tryGet<bool>(json, "limited");
  timeline.prevBatch = tryGet<std::string>(json, "prev_batch");
  return timeline;
}

template <typename J>
JoinedRoomUpdate readJoined(J&& json) {
  requireObject(json, "a joined room");
  JoinedRoomUpdate update;
  update.summary = tryGetFromJson(
      json, "summary", [](const nlohmann::json& j) { return record::read<RoomSummary>(j); });
  update.state = readEventsSection<MatrixEvent>(std::forward<J>(json), "state");
  if (auto* timeline = tryGetMapRef<std::string, nlohmann::json>(json, "timeline")) {
    update.timeline = readTimeline(pass<J>(*timeline));
  }
  update.ephemeral = readEventsSection<BasicEvent>(std::forward<J>(json), "ephemeral");
  update.accountData = readEventsSection<BasicEvent>(std::forward<J>(json), "account_data");
  update.unreadNotifications =
      tryGetFromJson(json, "unread_notifications",
                     [](const nlohmann::json& j) { return UnreadNotificationCounts::fromJson(j); });
  return update;
}

template <typename J>
InvitedRoomUpdate readInvited(J&& json) {
  requireObject(json, "an invited room");
  InvitedRoomUpdate update;
  update.inviteState = readStrippedState(std::forward<J>(json), "invite_state");
  return update;
}

template <typename J>
LeftRoomUpdate readLeft(J&& json) {
  requireObject(json, "a left room");
  LeftRoomUpdate update;
  update.state = readEventsSection<MatrixEvent>(std::forward<J>(json), "state");
  if (auto* timeline = tryGetMapRef<std::string, nlohmann::json>(json, "timeline")) {
    update.timeline = readTimeline(pass<J>(*timeline));
  }
  update.accountData = readEventsSection<BasicEvent>(std::forward<J>(json), "account_data");
  return update;
}

template <typename J>
KnockRoomUpdate readKnock(J&& json) {
  requireObject(json, "a knocked room");
  KnockRoomUpdate update;
  update.knockState = readStrippedState(std::forward<J>(json), "knock_state");
  return update;
}

template <typename J>
RoomsUpdate readRooms(J&& json) {
  RoomsUpdate rooms;
  rooms.join = readRoomMap<JoinedRoomUpdate>(std::forward<J>(json), "join");
  rooms.invite = readRoomMap<InvitedRoomUpdate>(std::forward<J>(json), "invite");
  rooms.leave = readRoomMap<LeftRoomUpdate>(std::forward<J>(json), "leave");
  rooms.knock = readRoomMap<KnockRoomUpdate>(std::forward<J>(json), "knock");
  return rooms;
}

template <typename J>
SyncUpdate readSync(J&& json) {
  SyncUpdate update;
  update.nextBatch = tryGet<std::string>(json, "next_batch").value_or("");
  if (auto* rooms = tryGetMapRef<std::string, nlohmann::json>(json, "rooms")) {
    update.rooms = readRooms(pass<J>(*rooms));
  }
  update.presence = readEventsSection<Presence>(std::forward<J>(json), "presence");
  update.accountData = readEventsSection<BasicEvent>(std::forward<J>(json), "account_data");
  update.toDevice = readEventsSection<BasicEventWithSender>(std::forward<J>(json), "to_device");
  update.deviceLists = tryGetFromJson(
      json, "device_lists", [](const nlohmann::json& j) { return DeviceListsUpdate::fromJson(j); });
  update.deviceOneTimeKeysCount =
      tryGetMap<std::string, std::int64_t>(json, "device_one_time_keys_count");
  update.deviceUnusedFallbackKeyTypes = tryGetList<std::string>(json, kFallbackKeyTypes);
  if (!update.deviceUnusedFallbackKeyTypes) {
    update.deviceUnusedFallbackKeyTypes = tryGetList<std::string>(json, kUnstableFallbackKeyTypes);
  }
  return update;
}

}  // namespace

TimelineUpdate TimelineUpdate::fromJson(const nlohmann::json& json) { return readTimeline(json); }
TimelineUpdate TimelineUpdate::fromJson(nlohmann::json&& json) {
  return readTimeline(std::move(json));
}

nlohmann::json TimelineUpdate::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (events) json["events"] = eventList(*events);
  if (limited) json["limited"] = *limited;
  if (prevBatch) json["prev_batch"] = *prevBatch;
  return json;
}

UnreadNotificationCounts UnreadNotificationCounts::fromJson(const nlohmann::json& json) {
  UnreadNotificationCounts counts;
  counts.highlightCount = tryGet<std::int64_t>(json, "highlight_count");
  counts.notificationCount = tryGet<std::int64_t>(json, "notification_count");
  return counts;
}

nlohmann::json UnreadNotificationCounts::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (highlightCount) json["highlight_count"] = *highlightCount;
  if (notificationCount) json["notification_count"] = *notificationCount;
  return json;
}

JoinedRoomUpdate JoinedRoomUpdate::fromJson(const nlohmann::json& json) { return readJoined(json); }
JoinedRoomUpdate JoinedRoomUpdate::fromJson(nlohmann::json&& json) {
  return readJoined(std::move(json));
}

nlohmann::json JoinedRoomUpdate::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (summary) json["summary"] = record::write<nlohmann::json>(*summary);
  if (state) json["state"] = eventsSection(*state);
  if (timeline) json["timeline"] = timeline->toJson();
  if (ephemeral) json["ephemeral"] = eventsSection(*ephemeral);
  if (accountData) json["account_data"] = eventsSection(*accountData);
  if (unreadNotifications) json["unread_notifications"] = unreadNotifications->toJson();
  return json;
}

InvitedRoomUpdate InvitedRoomUpdate::fromJson(const nlohmann::json& json) {
  return readInvited(json);
}
InvitedRoomUpdate InvitedRoomUpdate::fromJson(nlohmann::json&& json) {
  return readInvited(std::move(json));
}

nlohmann::json InvitedRoomUpdate::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (inviteState) json["invite_state"] = eventsSection(*inviteState);
  return json;
}

LeftRoomUpdate LeftRoomUpdate::fromJson(const nlohmann::json& json) { return readLeft(json); }
LeftRoomUpdate LeftRoomUpdate::fromJson(nlohmann::json&& json) { return readLeft(std::move(json)); }

nlohmann::json LeftRoomUpdate::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (state) json["state"] = eventsSection(*state);
  if (timeline) json["timeline"] = timeline->toJson();
  if (accountData) json["account_data"] = eventsSection(*accountData);
  return json;
}

KnockRoomUpdate KnockRoomUpdate::fromJson(const nlohmann::json& json) { return readKnock(json); }
KnockRoomUpdate KnockRoomUpdate::fromJson(nlohmann::json&& json) {
  return readKnock(std::move(json));
}

nlohmann::json KnockRoomUpdate::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (knockState) json["knock_state"] = eventsSection(*knockState);
  return json;
}

RoomsUpdate RoomsUpdate::fromJson(const nlohmann::json& json) { return readRooms(json); }
RoomsUpdate RoomsUpdate::fromJson(nlohmann::json&& json) { return readRooms(std::move(json)); }

nlohmann::json RoomsUpdate::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  if (join) json["join"] = roomMap(*join);
  if (invite) json["invite"] = roomMap(*invite);
  if (leave) json["leave"] = roomMap(*leave);
  if (knock) json["knock"] = roomMap(*knock);
  return json;
}

DeviceListsUpdate DeviceListsUpdate::fromJson(const nlohmann::json& json) {
  DeviceListsUpdate lists;
  lists.changed = tryGetList<std::string>(json, "changed").value_or(std::vector<std::string>{});
  lists.left = tryGetList<std::string>(json, "left").value_or(std::vector<std::string>{});
  return lists;
}

nlohmann::json DeviceListsUpdate::toJson() const {
  return {{"changed", changed}, {"left", left}};
}

SyncUpdate SyncUpdate::fromJson(const nlohmann::json& json) { return readSync(json); }
SyncUpdate SyncUpdate::fromJson(nlohmann::json&& json) { return readSync(std::move(json)); }

nlohmann::json SyncUpdate::toJson() const {
  nlohmann::json json = nlohmann::json::object();
  json["next_batch"] = nextBatch;
  if (rooms) json["rooms"] = rooms->toJson();
  if (presence) json["presence"] = eventsSection(*presence);
  if (accountData) json["account_data"] = eventsSection(*accountData);
  if (toDevice) json["to_device"] = eventsSection(*toDevice);
  if (deviceLists) json["device_lists"] = deviceLists->toJson();
  if (deviceOneTimeKeysCount) json["device_one_time_keys_count"] = *deviceOneTimeKeysCount;
  if (deviceUnusedFallbackKeyTypes) {
    json[kFallbackKeyTypes] = *deviceUnusedFallbackKeyTypes;
    json[kUnstableFallbackKeyTypes] = *deviceUnusedFallbackKeyTypes;
  }
  return json;
}

}  // namespace matrix
