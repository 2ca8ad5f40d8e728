/*
 * Reads a room member out of its "m.room.member" event content and passes moderation calls on to
 * the room. The constructors put the content in the base event and keep the room weakly beside a
 * copy of its id, so comparing users still works once the room is gone. Membership, name and
 * avatar are parsed from the JSON at each call, while the actions first need the room to be alive.
 */
#include "matrix/src/user.hpp"

#include <stdexcept>

#include "matrix/src/room.hpp"

namespace matrix {

namespace {

// A value that is not given leaves its key out instead of writing null, so a user built from an id
// alone reads as joined and has no display name.
nlohmann::json memberContent(const std::optional<std::string>& membership,
                             const std::optional<std::string>& displayName,
                             const std::optional<std::string>& avatarUrl) {
  auto content = nlohmann::json::object();
  if (membership) content["membership"] = *membership;
  if (displayName) content["displayname"] = *displayName;
  if (avatarUrl) content["avatar_url"] = *avatarUrl;
  return content;
}

std::shared_ptr<Room> requireRoom(const User& user) {
  auto room = user.room();
  if (!room) throw std::logic_error("The room of " + user.id() + " is gone");
  return room;
}

// Runs in the constructors' initializer lists, so a null room throws before a User exists.
const std::string& idOf(const std::shared_ptr<Room>& room) {
  if (!room) throw std::invalid_argument("A user needs its room");
  return room->id;
}

}  // namespace

User::User(std::string id, const std::shared_ptr<Room>& room, std::optional<std::string> membership,
           std::optional<std::string> displayName, std::optional<std::string> avatarUrl)
    : StrippedStateEvent("m.room.member", memberContent(membership, displayName, avatarUrl), id,
                         id),
      room_(room),
      roomId_(idOf(room)) {}

User::User(nlohmann::json content, std::string senderId, std::optional<std::string> stateKey,
           const std::shared_ptr<Room>& room, std::optional<nlohmann::json> prevContent,
           std::optional<Timestamp> originServerTs)
    : StrippedStateEvent("m.room.member", std::move(content), std::move(senderId),
                         std::move(stateKey)),
      prevContent(std::move(prevContent)),
      originServerTs(originServerTs),
      room_(room),
      roomId_(idOf(room)) {}

std::string User::id() const { return stateKey.value_or(kUnknownId); }

Membership User::membershipOf(const nlohmann::json& content) {
  if (content.is_object()) {
    const auto found = content.find("membership");
    if (found != content.end() && found->is_string()) {
      if (auto member = fromWire<Membership>(found->get<std::string>())) return *member;
    }
  }
  return Membership::join;
}

Membership User::membership() const { return membershipOf(content); }

// Current text wins, even when empty. The previous content is consulted only if the membership is
// not join: {"membership":"leave"} after {"displayname":"Ann"} gives "Ann", but a join without a
// name gives nullopt, so a dropped name does not come back.
std::optional<std::string> User::fromContentOrPrevious(const char* key) const {
  if (content.is_object()) {
    // A value that is not text (null in many leave events) counts as
    // missing, so the previous content still names the member.
    const auto found = content.find(key);
    if (found != content.end() && found->is_string()) return found->get<std::string>();
  }
  if (membership() != Membership::join && prevContent && prevContent->is_object()) {
    const auto found = prevContent->find(key);
    if (found != prevContent->end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> User::displayName() const {
  return fromContentOrPrevious("displayname");
}

std::optional<Uri> User::avatarUrl() const {
  const auto text = fromContentOrPrevious("avatar_url");
  if (!text) return std::nullopt;
  return Uri::tryParse(*text);
}

// Names, avatars and power levels are left out, so a renamed member still equals its earlier self,
// but one who left does not.
bool User::operator==(const User& other) const {
  return id() == other.id() && roomId_ == other.roomId_ && membership() == other.membership();
}

// These are not coroutines: when the room is gone, requireRoom throws std::logic_error straight at
// the caller, before any future is returned.
tandrel::async::Future<void> User::ban() const { return requireRoom(*this)->ban(id()); }
tandrel::async::Future<void> User::kick() const { return requireRoom(*this)->kick(id()); }
tandrel::async::Future<void> User::unban() const { return requireRoom(*this)->unban(id()); }
tandrel::async::Future<std::string> User::setPower(std::int64_t power) const {
  return requireRoom(*this)->setPower(id(), power);
}

}  // namespace matrix
