#pragma once

// The records of a sync answer. They also carry the made-up answers with
// which local changes travel the same path as the server's.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/basic_event_with_sender.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/presence.hpp"
#include "matrix/api/model/room_summary.hpp"
#include "matrix/api/model/stripped_state_event.hpp"

namespace matrix {

// How malformed input is handled:
// - a member of the wrong kind reads as absent, with a log line;
// - an events section (an object whose "events" list is kept) is read only
//   when every value in it is a list;
// - an event that nests too deeply is dropped alone, with a log line naming
//   its id;
// - any other event that its record cannot read fails the reading: inside
//   "rooms" that drops only its room, in "presence", "account_data" or
//   "to_device" it fails the whole answer.
// All readers take an rvalue too, which moves the events out of the JSON.

struct TimelineUpdate {
  std::optional<std::vector<MatrixEvent>> events;  // absent when any element is no object
  std::optional<bool> limited;
  std::optional<std::string> prevBatch;  // "prev_batch"

  static TimelineUpdate fromJson(const nlohmann::json& json);
  static TimelineUpdate fromJson(nlohmann::json&& json);
  nlohmann::json toJson() const;
};

struct UnreadNotificationCounts {
  std::optional<std::int64_t> highlightCount;     // "highlight_count"
  std::optional<std::int64_t> notificationCount;  // "notification_count"

  static UnreadNotificationCounts fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

// The base of the four kinds of room update.
struct SyncRoomUpdate {
  virtual ~SyncRoomUpdate() = default;

 protected:
  SyncRoomUpdate() = default;
  SyncRoomUpdate(const SyncRoomUpdate&) = default;
  SyncRoomUpdate(SyncRoomUpdate&&) = default;
  SyncRoomUpdate& operator=(const SyncRoomUpdate&) = default;
  SyncRoomUpdate& operator=(SyncRoomUpdate&&) = default;
};

struct JoinedRoomUpdate : SyncRoomUpdate {
  std::optional<RoomSummary> summary;
  std::optional<std::vector<MatrixEvent>> state;
  std::optional<TimelineUpdate> timeline;
  std::optional<std::vector<BasicEvent>> ephemeral;
  std::optional<std::vector<BasicEvent>> accountData;  // "account_data"
  std::optional<UnreadNotificationCounts> unreadNotifications;  // "unread_notifications"

  // Throws when json is no object or an event cannot be read.
  static JoinedRoomUpdate fromJson(const nlohmann::json& json);
  static JoinedRoomUpdate fromJson(nlohmann::json&& json);
  nlohmann::json toJson() const;
};

// Invite and knock state is read as stripped events, but a made-up answer
// may put full events there; held by pointer, each keeps its own writer.
using StrippedStateList = std::vector<std::shared_ptr<const StrippedStateEvent>>;

struct InvitedRoomUpdate : SyncRoomUpdate {
  std::optional<StrippedStateList> inviteState;  // "invite_state"

  static InvitedRoomUpdate fromJson(const nlohmann::json& json);
  static InvitedRoomUpdate fromJson(nlohmann::json&& json);
  nlohmann::json toJson() const;
};

struct LeftRoomUpdate : SyncRoomUpdate {
  std::optional<std::vector<MatrixEvent>> state;
  std::optional<TimelineUpdate> timeline;
  std::optional<std::vector<BasicEvent>> accountData;  // "account_data"

  static LeftRoomUpdate fromJson(const nlohmann::json& json);
  static LeftRoomUpdate fromJson(nlohmann::json&& json);
  nlohmann::json toJson() const;
};

struct KnockRoomUpdate : SyncRoomUpdate {
  std::optional<StrippedStateList> knockState;  // "knock_state"

  static KnockRoomUpdate fromJson(const nlohmann::json& json);
  static KnockRoomUpdate fromJson(nlohmann::json&& json);
  nlohmann::json toJson() const;
};

// Room updates by room id. A room whose update cannot be read is left out;
// the other rooms are still read.
struct RoomsUpdate {
  std::optional<std::map<std::string, JoinedRoomUpdate>> join;
  std::optional<std::map<std::string, InvitedRoomUpdate>> invite;
  std::optional<std::map<std::string, LeftRoomUpdate>> leave;
  std::optional<std::map<std::string, KnockRoomUpdate>> knock;

  static RoomsUpdate fromJson(const nlohmann::json& json);
  static RoomsUpdate fromJson(nlohmann::json&& json);
  nlohmann::json toJson() const;
};

struct DeviceListsUpdate {
  std::vector<std::string> changed;  // empty when missing or unreadable
  std::vector<std::string> left;

  static DeviceListsUpdate fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

struct SyncUpdate {
  std::string nextBatch;  // "next_batch"; "" when missing
  std::optional<RoomsUpdate> rooms;
  std::optional<std::vector<Presence>> presence;
  std::optional<std::vector<BasicEvent>> accountData;         // "account_data"
  std::optional<std::vector<BasicEventWithSender>> toDevice;  // "to_device"
  std::optional<DeviceListsUpdate> deviceLists;               // "device_lists"
  std::optional<std::map<std::string, std::int64_t>> deviceOneTimeKeysCount;
  std::optional<std::vector<std::string>> deviceUnusedFallbackKeyTypes;

  // Throws when an event in "presence", "account_data" or "to_device"
  // cannot be read; everything else malformed degrades.
  static SyncUpdate fromJson(const nlohmann::json& json);
  static SyncUpdate fromJson(nlohmann::json&& json);
  nlohmann::json toJson() const;
};

}  // namespace matrix
