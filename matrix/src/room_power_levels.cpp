// Permissions of a room, computed on demand from its "m.room.power_levels"
// and "m.room.create" state; nothing is cached, so the next sync's state
// answers the next question.

#include <algorithm>
#include <charconv>

#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/models/power_level.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"

namespace matrix {

namespace {

// Stands in for missing "ban", "kick", "redact", "state_default" and notification levels.
constexpr std::int64_t kDefaultModerationLevel = 50;

// The content of a state event when it is an object.
const nlohmann::json* contentOf(const std::shared_ptr<StrippedStateEvent>& event) {
  // The pointer borrows the event's content and holds no share in the event, so it is usable only
  // while something else, such as the room's state, still owns it.
  if (!event || !event->content.is_object()) return nullptr;
  return &event->content;
}

// An integer entry of an object under `key`. Entries are read one by one,
// so a single mistyped entry (a level written as text) costs only itself.
std::optional<std::int64_t> entryOf(const nlohmann::json& content, std::string_view key,
                                    const std::string& entry) {
  // Read as a plain object: checking every entry up front would make each
  // level lookup cost as much as the whole member list.
  const auto* map = tryGetRef<JsonObject>(content, key);
  if (map == nullptr) return std::nullopt;
  return tryGet<std::int64_t>(*map, entry);
}

// Only a plain decimal version counts; "org.example.12" or "12a" give 0.
std::int64_t versionNumber(const std::optional<std::string>& version) {
  if (!version || version->empty()) return 0;
  // Checking the digits first also rules out a minus sign, which from_chars would accept.
  if (!std::all_of(version->begin(), version->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  std::int64_t number = 0;
  const auto [end, error] =
      std::from_chars(version->data(), version->data() + version->size(), number);
  // A number too large for 64 bits makes from_chars report an error and counts as 0, like any
  // other unusable version.
  return error == std::errc() && end == version->data() + version->size() ? number : 0;
}

}  // namespace

std::optional<std::string> Room::roomVersion() const {
  const auto* content = contentOf(getState("m.room.create"));
  if (content == nullptr) return std::nullopt;
  return tryGet<std::string>(*content, "room_version");
}

// The sender of the create event comes first, then the additional creators without repeats. The
// list does not depend on the room version, so a caller for whom the version matters has to check
// it, as getPowerLevelByUserId does.
std::vector<std::string> Room::creatorUserIds() const {
  const auto create = getState("m.room.create");
  if (!create) return {};
  std::vector<std::string> creators{create->senderId};
  if (create->content.is_object()) {
    for (auto& id : tryGetList<std::string>(create->content, "additional_creators")
                        .value_or(std::vector<std::string>{})) {
      if (std::find(creators.begin(), creators.end(), id) == creators.end()) {
        creators.push_back(std::move(id));
      }
    }
  }
  return creators;
}

std::int64_t Room::getPowerLevelByUserId(const std::string& userId) const {
  const auto creators = creatorUserIds();
  // From version 12 on, creators rank above anything the power levels say, so this has to precede
  // the lookup below. With version "11" the same user goes on to the "users" entry; a missing
  // version reads as 0 and does too.
  if (std::find(creators.begin(), creators.end(), userId) != creators.end() &&
      versionNumber(roomVersion()) >= 12) {
    return PowerLevel::owner;
  }
  if (const auto* levels = contentOf(getState("m.room.power_levels"))) {
    if (const auto level = entryOf(*levels, "users", userId)) return *level;
    // The optional is tested, not the number, so a "users_default" of 0 is an answer and ends the
    // search.
    if (const auto level = tryGet<std::int64_t>(*levels, "users_default")) return *level;
  }
  // Only the sender of the create event, not an additional creator.
  const auto create = getState("m.room.create");
  return create && create->senderId == userId ? 100 : 0;
}

// Without a client or an own user id the level is 0, which still passes checks that need 0.
std::int64_t Room::ownPowerLevel() const {
  if (!hasClient()) return 0;
  const auto& own = client().userID;
  return own ? getPowerLevelByUserId(*own) : 0;
}

// With no power-level event the needed level is 0, but once there is one, a missing entry falls
// back to "state_default" and then to 50. For example, with only {"events": {"m.room.name": 60}},
// the name needs 60 and the topic 50.
std::int64_t Room::powerForChangingStateEvent(const std::string& eventType) const {
  const auto* levels = contentOf(getState("m.room.power_levels"));
  if (levels == nullptr) return 0;
  if (const auto level = entryOf(*levels, "events", eventType)) return *level;
  return tryGet<std::int64_t>(*levels, "state_default").value_or(kDefaultModerationLevel);
}

bool Room::canChangeStateEvent(const std::string& eventType) const {
  // Membership is checked besides the level, because someone who has left may still have a high
  // level in the stored state.
  return membership == Membership::join && ownPowerLevel() >= powerForChangingStateEvent(eventType);
}

bool Room::canChangeHistoryVisibility() const {
  return canChangeStateEvent("m.room.history_visibility");
}

// Differs from powerForChangingStateEvent in its fallback: an event type without an entry needs
// "events_default", and 0 if that is missing too, so by default any joined member may send.
bool Room::canSendEvent(const std::string& eventType) const {
  if (membership != Membership::join) return false;
  std::int64_t needed = 0;
  if (const auto* levels = contentOf(getState("m.room.power_levels"))) {
    needed = entryOf(*levels, "events", eventType)
                 .value_or(tryGet<std::int64_t>(*levels, "events_default").value_or(0));
  }
  return ownPowerLevel() >= needed;
}

bool Room::canSendDefaultMessages() const {
  const bool isEncrypted = encrypted();
  // Without an Olm account nothing could be encrypted for this room.
  if (isEncrypted && (!hasClient() || !client().canEncrypt())) return false;
  if (getState("m.room.tombstone") || membership != Membership::join) return false;
  // In an encrypted room messages travel as "m.room.encrypted", so the level of that type decides
  // and not the one of "m.room.message".
  return canSendEvent(isEncrypted ? "m.room.encrypted" : "m.room.message");
}

namespace {

// The action is a key at the top level of the power-level content. The fallback serves both a
// missing event and a missing or mistyped entry, unlike powerForChangingStateEvent, where a
// missing event means 0.
bool ownLevelReaches(const Room& room, const char* action, std::int64_t fallback) {
  if (room.membership != Membership::join) return false;
  std::int64_t needed = fallback;
  if (const auto* levels = contentOf(room.getState("m.room.power_levels"))) {
    needed = tryGet<std::int64_t>(*levels, action).value_or(fallback);
  }
  return room.ownPowerLevel() >= needed;
}

}  // namespace

bool Room::canBan() const { return ownLevelReaches(*this, "ban", kDefaultModerationLevel); }
bool Room::canKick() const { return ownLevelReaches(*this, "kick", kDefaultModerationLevel); }
bool Room::canRedact() const { return ownLevelReaches(*this, "redact", kDefaultModerationLevel); }
// Falls back to 0 rather than 50, so every joined member at level 0 or above may invite unless the
// room sets a level.
bool Room::canInvite() const { return ownLevelReaches(*this, "invite", 0); }

// Judges a redaction by the level of whoever sent it, so the own user's membership plays no part.
// Senders may redact their own events at any level.
bool Room::redactionCounts(const std::string& redacter, const std::string& sender) const {
  if (redacter == sender) return true;
  std::int64_t needed = kDefaultModerationLevel;
  if (const auto* levels = contentOf(getState("m.room.power_levels"))) {
    needed = tryGet<std::int64_t>(*levels, "redact").value_or(needed);
  }
  return getPowerLevelByUserId(redacter) >= needed;
}

bool Room::canSendNotification(const std::string& userId,
                               const std::string& notificationKind) const {
  // The level is looked up by kind under "notifications"; a kind without an entry needs 50.
  std::int64_t needed = kDefaultModerationLevel;
  if (const auto* levels = contentOf(getState("m.room.power_levels"))) {
    needed = entryOf(*levels, "notifications", notificationKind).value_or(needed);
  }
  return getPowerLevelByUserId(userId) >= needed;
}

bool Event::canRedact() const {
  const auto room = this->room();
  if (!room || !room->hasClient()) return false;
  // Own events need neither a level nor membership here; an unset own id equals no sender, so the
  // room's rule then decides.
  if (room->client().userID == senderId) return true;
  return room->canRedact();
}

std::int64_t User::powerLevel() const {
  const auto room = this->room();
  return room ? room->getPowerLevelByUserId(id()) : 0;
}

bool User::canBan() const {
  const auto room = this->room();
  // The level has to be strictly lower: at 50 against 50 neither can ban the other, and nobody can
  // ban themselves.
  return room && room->canBan() && powerLevel() < room->ownPowerLevel();
}

bool User::canKick() const {
  const auto room = this->room();
  const auto state = membership();
  // Kicking also withdraws an invite or turns down a knock; users who have left or are banned have
  // nothing to be removed from.
  const bool kickable =
      state == Membership::join || state == Membership::invite || state == Membership::knock;
  return room && kickable && room->canKick() && powerLevel() < room->ownPowerLevel();
}

bool User::canChangeUserPowerLevel() const {
  const auto room = this->room();
  if (!room || !room->canChangeStateEvent("m.room.power_levels")) return false;
  // One's own level always equals itself and would fail the strict comparison, so the own user is
  // let through separately. Others at the same level stay out of reach.
  return powerLevel() < room->ownPowerLevel() ||
         (room->hasClient() && room->client().userID == id());
}

}  // namespace matrix
