#pragma once

// The records of a sync answer. They also carry the made-up answers with
// which local changes travel the same path as the server's.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/basic_event_with_sender.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/presence.hpp"
#include "matrix/api/model/room_summary.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// How malformed input is handled:
// - a member of the wrong kind reads as absent, with a log line;
// - an events section (an object whose "events" list is kept) is read only
//   when every value in it is a list;
// - an event that cannot be read (also one that nests too deeply) is dropped
//   alone, with a log line naming its id or type, never its body;
// - a room that is no object is dropped alone.
// Read from an rvalue, the events are moved out of the JSON.

// Invite and knock state is read as stripped events, but a made-up answer
// may put full events there; held by pointer, each keeps its own form.
using StrippedStateList = std::vector<std::shared_ptr<const StrippedStateEvent>>;

namespace sync_detail {

// One event of a list from JSON that may be moved from; throws TypeError.
template <class Event>
Event readEvent(nlohmann::json& json, bool moving);
template <class Event>
nlohmann::json writeEvent(const Event& event);
template <>
Presence readEvent<Presence>(nlohmann::json& json, bool moving);
template <>
std::shared_ptr<const StrippedStateEvent> readEvent(nlohmann::json& json, bool moving);
template <>
nlohmann::json writeEvent(const std::shared_ptr<const StrippedStateEvent>& event);
// Names an event for the log by its ids, never by its body.
std::string describeEvent(const nlohmann::json& event);
// The log line of a dropped event.
void logDroppedEvent(std::string_view event, std::string_view list, const TypeError& error);
// A list holding anything but lists.
[[noreturn]] void throwNoSection(std::string_view key);

template <class J>
J& mutableJson(const J& value) {
  return const_cast<J&>(value);
}

}  // namespace sync_detail

// A list of events, each read on its own.
template <class Event>
struct EventListValue {
  template <class J>
  static std::vector<Event> read(const BasicRecordReader<J>& in, std::string_view key,
                                 const J& value) {
    return readList(in, key, value, false);
  }
  template <class J>
  static std::vector<Event> take(const BasicRecordReader<J>& in, std::string_view key, J& value) {
    return readList(in, key, value, true);
  }
  template <class J>
  static J write(const std::vector<Event>& events) {
    J list = J::array();
    for (const auto& event : events) list.push_back(J(sync_detail::writeEvent(event)));
    return list;
  }

  template <class J>
  static std::string nameOf(const J& event) {
    if constexpr (std::is_same_v<J, nlohmann::json>) {
      return sync_detail::describeEvent(event);
    } else {
      return sync_detail::describeEvent(nlohmann::json(event));
    }
  }

  template <class J>
  static std::vector<Event> readList(const BasicRecordReader<J>& in, std::string_view key,
                                     const J& value, bool moving) {
    if (!value.is_array()) in.fail("\"" + std::string(key) + "\" must be a list");
    std::vector<Event> events;
    events.reserve(value.size());
    for (auto& event : sync_detail::mutableJson(value)) {
      // Its texts are moved out while it is read: name it first.
      std::string name;
      if (moving) name = nameOf(event);
      try {
        if constexpr (std::is_same_v<J, nlohmann::json>) {
          events.push_back(sync_detail::readEvent<Event>(event, moving));
        } else {
          nlohmann::json sorted(event);
          events.push_back(sync_detail::readEvent<Event>(sorted, true));
        }
      } catch (const TypeError& error) {
        if (!moving) name = nameOf(event);
        sync_detail::logDroppedEvent(name, key, error);
      }
    }
    return events;
  }
};

// An events section: an object of lists; its "events" list, if any.
template <class Event>
struct EventsSectionValue {
  template <class J>
  static std::optional<std::vector<Event>> read(const BasicRecordReader<J>& in,
                                                std::string_view key, const J& value) {
    return readSection(in, key, value, false);
  }
  template <class J>
  static std::optional<std::vector<Event>> take(const BasicRecordReader<J>& in,
                                                std::string_view key, J& value) {
    return readSection(in, key, value, true);
  }
  template <class J>
  static J write(const std::vector<Event>& events) {
    J section = J::object();
    section["events"] = EventListValue<Event>::template write<J>(events);
    return section;
  }

  template <class J>
  static std::optional<std::vector<Event>> readSection(const BasicRecordReader<J>& in,
                                                       std::string_view key, const J& value,
                                                       bool moving) {
    for (const auto& list : in.object(key, value)) {
      if (!list.is_array()) sync_detail::throwNoSection(key);
    }
    const auto events = value.find("events");
    if (events == value.end()) return std::nullopt;
    return EventListValue<Event>::readList(in, key, *events, moving);
  }
};

// Room updates by room id; a room that cannot be read is left out, so that
// one bad room does not cost the others.
template <class Update>
struct RoomMapValue {
  template <class J>
  static std::map<std::string, Update> read(const BasicRecordReader<J>& in, std::string_view key,
                                            const J& value) {
    return readMap(in, key, value, false);
  }
  template <class J>
  static std::map<std::string, Update> take(const BasicRecordReader<J>& in, std::string_view key,
                                            J& value) {
    return readMap(in, key, value, true);
  }
  template <class J>
  static J write(const std::map<std::string, Update>& rooms) {
    return record::Value<std::map<std::string, Update>>::template write<J>(rooms);
  }

  template <class J>
  static std::map<std::string, Update> readMap(const BasicRecordReader<J>& in,
                                               std::string_view key, const J& value,
                                               bool moving) {
    std::map<std::string, Update> rooms;
    auto& source = sync_detail::mutableJson(in.object(key, value));
    for (auto it = source.begin(); it != source.end(); ++it) {
      try {
        rooms.emplace_hint(rooms.end(), it.key(),
                           moving ? record::read<Update>(std::move(it.value()))
                                  : record::read<Update>(std::as_const(it.value())));
      } catch (const TypeError&) {
        // Left out on purpose (see above).
      }
    }
    return rooms;
  }
};

struct TimelineUpdate {
  std::optional<std::vector<MatrixEvent>> events;
  std::optional<bool> limited;
  std::optional<std::string> prevBatch;

  static constexpr auto fields = record::fields(
      "TimelineUpdate",
      record::lenient<EventListValue<MatrixEvent>>("events", &TimelineUpdate::events),
      record::lenient("limited", &TimelineUpdate::limited),
      record::lenient("prev_batch", &TimelineUpdate::prevBatch));

  bool operator==(const TimelineUpdate&) const = default;
};

struct UnreadNotificationCounts {
  std::optional<std::int64_t> highlightCount;
  std::optional<std::int64_t> notificationCount;

  static constexpr auto fields = record::fields(
      "UnreadNotificationCounts",
      record::lenient("highlight_count", &UnreadNotificationCounts::highlightCount),
      record::lenient("notification_count", &UnreadNotificationCounts::notificationCount));

  bool operator==(const UnreadNotificationCounts&) const = default;
};

// The base of the four kinds of room update.
struct SyncRoomUpdate {
  virtual ~SyncRoomUpdate() = default;
  bool operator==(const SyncRoomUpdate&) const = default;

 protected:
  SyncRoomUpdate() = default;
  SyncRoomUpdate(const SyncRoomUpdate&) = default;
  SyncRoomUpdate(SyncRoomUpdate&&) = default;
  SyncRoomUpdate& operator=(const SyncRoomUpdate&) = default;
  SyncRoomUpdate& operator=(SyncRoomUpdate&&) = default;
};

// A summary that cannot be read is dropped alone.
struct JoinedRoomUpdate : SyncRoomUpdate {
  std::optional<RoomSummary> summary;
  std::optional<std::vector<MatrixEvent>> state;
  std::optional<TimelineUpdate> timeline;
  std::optional<std::vector<BasicEvent>> ephemeral;
  std::optional<std::vector<BasicEvent>> accountData;
  std::optional<UnreadNotificationCounts> unreadNotifications;

  static constexpr auto fields = record::fields(
      "JoinedRoomUpdate", record::lenient("summary", &JoinedRoomUpdate::summary),
      record::lenient<EventsSectionValue<MatrixEvent>>("state", &JoinedRoomUpdate::state),
      record::lenient("timeline", &JoinedRoomUpdate::timeline),
      record::lenient<EventsSectionValue<BasicEvent>>("ephemeral", &JoinedRoomUpdate::ephemeral),
      record::lenient<EventsSectionValue<BasicEvent>>("account_data",
                                                      &JoinedRoomUpdate::accountData),
      record::lenient("unread_notifications", &JoinedRoomUpdate::unreadNotifications));

  bool operator==(const JoinedRoomUpdate&) const = default;
};

// Stripped state compares by value, not by pointer.
bool sameEvents(const std::optional<StrippedStateList>& a,
                const std::optional<StrippedStateList>& b);

struct InvitedRoomUpdate : SyncRoomUpdate {
  std::optional<StrippedStateList> inviteState;

  static constexpr auto fields = record::fields(
      "InvitedRoomUpdate",
      record::lenient<EventsSectionValue<StrippedStateList::value_type>>(
          "invite_state", &InvitedRoomUpdate::inviteState));

  bool operator==(const InvitedRoomUpdate& other) const {
    return sameEvents(inviteState, other.inviteState);
  }
};

struct LeftRoomUpdate : SyncRoomUpdate {
  std::optional<std::vector<MatrixEvent>> state;
  std::optional<TimelineUpdate> timeline;
  std::optional<std::vector<BasicEvent>> accountData;

  static constexpr auto fields = record::fields(
      "LeftRoomUpdate",
      record::lenient<EventsSectionValue<MatrixEvent>>("state", &LeftRoomUpdate::state),
      record::lenient("timeline", &LeftRoomUpdate::timeline),
      record::lenient<EventsSectionValue<BasicEvent>>("account_data",
                                                      &LeftRoomUpdate::accountData));

  bool operator==(const LeftRoomUpdate&) const = default;
};

struct KnockRoomUpdate : SyncRoomUpdate {
  std::optional<StrippedStateList> knockState;

  static constexpr auto fields = record::fields(
      "KnockRoomUpdate", record::lenient<EventsSectionValue<StrippedStateList::value_type>>(
                             "knock_state", &KnockRoomUpdate::knockState));

  bool operator==(const KnockRoomUpdate& other) const {
    return sameEvents(knockState, other.knockState);
  }
};

struct RoomsUpdate {
  std::optional<std::map<std::string, JoinedRoomUpdate>> join;
  std::optional<std::map<std::string, InvitedRoomUpdate>> invite;
  std::optional<std::map<std::string, LeftRoomUpdate>> leave;
  std::optional<std::map<std::string, KnockRoomUpdate>> knock;

  static constexpr auto fields = record::fields(
      "RoomsUpdate", record::lenient<RoomMapValue<JoinedRoomUpdate>>("join", &RoomsUpdate::join),
      record::lenient<RoomMapValue<InvitedRoomUpdate>>("invite", &RoomsUpdate::invite),
      record::lenient<RoomMapValue<LeftRoomUpdate>>("leave", &RoomsUpdate::leave),
      record::lenient<RoomMapValue<KnockRoomUpdate>>("knock", &RoomsUpdate::knock));

  bool operator==(const RoomsUpdate&) const = default;
};

struct DeviceListsUpdate {
  std::vector<std::string> changed;  // empty when missing or unreadable
  std::vector<std::string> left;

  static constexpr auto fields =
      record::fields("DeviceListsUpdate", record::lenient("changed", &DeviceListsUpdate::changed),
                     record::lenient("left", &DeviceListsUpdate::left));

  bool operator==(const DeviceListsUpdate&) const = default;
};

// "next_batch" is "" when missing. The stable fallback-key list wins over
// the unstable one, read only when the stable one is unusable; both are
// written.
struct SyncUpdate {
  // The workers' memory that the records below hold (first: let go last).
  WorkerHeapMarks workerHeapMarks;
  std::string nextBatch;
  std::optional<RoomsUpdate> rooms;
  std::optional<std::vector<Presence>> presence;
  std::optional<std::vector<BasicEvent>> accountData;
  std::optional<std::vector<BasicEventWithSender>> toDevice;
  std::optional<DeviceListsUpdate> deviceLists;
  std::optional<std::map<std::string, std::int64_t>> deviceOneTimeKeysCount;
  std::optional<std::vector<std::string>> deviceUnusedFallbackKeyTypes;

  static constexpr auto fields = record::fields(
      "SyncUpdate", record::lenient("next_batch", &SyncUpdate::nextBatch),
      record::lenient("rooms", &SyncUpdate::rooms),
      record::lenient<EventsSectionValue<Presence>>("presence", &SyncUpdate::presence),
      record::lenient<EventsSectionValue<BasicEvent>>("account_data", &SyncUpdate::accountData),
      record::lenient<EventsSectionValue<BasicEventWithSender>>("to_device",
                                                                &SyncUpdate::toDevice),
      record::lenient("device_lists", &SyncUpdate::deviceLists),
      record::lenient("device_one_time_keys_count", &SyncUpdate::deviceOneTimeKeysCount),
      record::lenient("org.matrix.msc2732.device_unused_fallback_key_types",
                      &SyncUpdate::deviceUnusedFallbackKeyTypes),
      record::lenient("device_unused_fallback_key_types",
                      &SyncUpdate::deviceUnusedFallbackKeyTypes));

  bool operator==(const SyncUpdate&) const = default;
};

}  // namespace matrix
