#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "matrix/api/generated/model/membership.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/matrix_localizations.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

class Room;

// A room member: its "m.room.member" state event seen as the member. Holds
// its room weakly, like an Event.
class User : public StrippedStateEvent {
 public:
  static constexpr const char* kUnknownId = "@unknown:unknown";

  // A member known only by id: sender and state key are the id, the content
  // holds only the values given.
  User(std::string id, const std::shared_ptr<Room>& room,
       std::optional<std::string> membership = std::nullopt,
       std::optional<std::string> displayName = std::nullopt,
       std::optional<std::string> avatarUrl = std::nullopt);

  // A member from its state event.
  User(nlohmann::json content, std::string senderId, std::optional<std::string> stateKey,
       const std::shared_ptr<Room>& room, std::optional<nlohmann::json> prevContent = std::nullopt,
       std::optional<Timestamp> originServerTs = std::nullopt);

  std::optional<nlohmann::json> prevContent;
  std::optional<Timestamp> originServerTs;

  std::shared_ptr<Room> room() const { return room_.lock(); }
  const std::string& roomId() const { return roomId_; }

  // The state key, or kUnknownId.
  std::string id() const;
  // The member named by the content's "membership"; join when none matches.
  Membership membership() const;
  // Room-model seams: the same reading for a member event's content, so
  // counting members needs no User.
  static Membership membershipOf(const nlohmann::json& content);
  std::optional<std::string> displayName() const;
  std::optional<Uri> avatarUrl() const;

  bool operator==(const User& other) const;

  // Members and power levels (room_members.cpp, room_power_levels.cpp).
  // The display name, else the localpart title-cased ("john_doe" gives
  // "John Doe").
  std::string calcDisplayname(
      const MatrixLocalizations& i18n = MatrixDefaultLocalizations::instance()) const;
  std::int64_t powerLevel() const;
  // What the logged-in user may do to this member; false once the room is gone.
  bool canBan() const;
  bool canKick() const;
  bool canChangeUserPowerLevel() const;
  // Combines what equality compares: user id, room and membership.
  std::size_t hashCode() const;

  // The room's membership actions on this member (user.cpp); they fail once
  // the room is gone.
  tandrel::async::Future<void> ban() const;
  tandrel::async::Future<void> kick() const;
  tandrel::async::Future<void> unban() const;
  // Gives the new power-levels event's id.
  tandrel::async::Future<std::string> setPower(std::int64_t power) const;

  // Mentions (room_mentions.cpp).
  // The token the composer inserts for this member: "@Name", "@[Two Words]",
  // with "#" and a number when another participant shares the name, else the
  // user id.
  std::string mention() const;
  // Every token that names this member; empty when the name cannot be typed.
  std::set<std::string> mentionFragments() const;

 private:
  std::optional<std::string> fromContentOrPrevious(const char* key) const;

  std::weak_ptr<Room> room_;
  std::string roomId_;
};

}  // namespace matrix
