// Room: name, avatar, topic and the direct-chat partner.

#include <algorithm>
#include <memory>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/own_user_id.hpp"

namespace matrix {

namespace {

// A missing event, content that is not an object, an absent key and a value that is not text all
// give "", so callers cannot tell an unset field from an empty one.
std::string textOf(const std::shared_ptr<StrippedStateEvent>& event, const char* key) {
  if (!event || !event->content.is_object()) return "";
  const auto found = event->content.find(key);
  return found != event->content.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string Room::name() const { return textOf(getState("m.room.name"), "name"); }

std::string Room::topic() const { return textOf(getState("m.room.topic"), "topic"); }

std::string Room::canonicalAlias() const {
  return textOf(getState("m.room.canonical_alias"), "alias");
}

std::optional<Uri> Room::avatar() const {
  // A text "url" settles the answer here: if it does not parse, the result is what tryParse gives
  // and the partner's avatar is not tried. The partner is asked only when there is no such text at
  // all.
  if (const auto event = getState("m.room.avatar"); event && event->content.is_object()) {
    const auto url = event->content.find("url");
    if (url != event->content.end() && url->is_string()) {
      return Uri::tryParse(url->get<std::string>());
    }
  }
  if (const auto partner = directChatMatrixID()) {
    return unsafeGetUserFromMemoryOrFallback(*partner).avatarUrl();
  }
  return std::nullopt;
}

bool Room::isSpace() const { return textOf(getState("m.room.create"), "type") == "m.space"; }

bool Room::isExtinct() const { return getState("m.room.tombstone") != nullptr; }

// Answers from three sources in turn: the remembered partner, the invite's own member event, then
// a scan of "m.direct". The method is const yet updates directChatPartner_, so each later call
// starts from the last result.
std::optional<std::string> Room::directChatMatrixID() const {
  const auto& client = this->client();
  // Read in place: the list of every user's direct chats is not copied for
  // one room, which a room list asks for each of its rooms.
  static const nlohmann::json none = nlohmann::json::object();
  const auto data = client.accountData.find("m.direct");
  const auto& directChats =
      data != client.accountData.end() && data->second.content.is_object() ? data->second.content : none;
  // Compares by reference, so no room id is copied while scanning; an entry that is not an array
  // lists nothing.
  const auto lists = [&](const nlohmann::json& rooms) {
    return rooms.is_array() && std::any_of(rooms.begin(), rooms.end(), [&](const nlohmann::json& room) {
             return room.is_string() && room.get_ref<const std::string&>() == id;
           });
  };

  // The remembered partner counts only while the account data still lists this room under that
  // user, which costs one lookup instead of a scan of everyone.
  if (directChatPartner_) {
    const auto entry = directChats.find(*directChatPartner_);
    if (entry != directChats.end() && lists(*entry)) return directChatPartner_;
  }

  // An invite may not be listed in "m.direct" yet, so the sender of the own member event is the
  // partner if that event says "is_direct". Without an own user id an invite has no answer, and
  // the scan below is not reached.
  if (membership == Membership::invite) {
    if (!client.userID) return std::nullopt;
    const auto own = getState("m.room.member", *client.userID);
    if (own && own->content.is_object()) {
      const auto isDirect = own->content.find("is_direct");
      if (isDirect != own->content.end() && isDirect->is_boolean() && isDirect->get<bool>()) {
        directChatPartner_ = own->senderId;
        return directChatPartner_;
      }
    }
  }

  // The first user listing this room decides, even when the id is not valid.
  directChatPartner_.reset();
  // Keys come in sorted order, so if both "@a:x" and "@b:x" list this room, "@a:x" is looked at
  // and "@b:x" is not.
  for (const auto& [userId, rooms] : directChats.items()) {
    if (!lists(rooms)) continue;
    if (MatrixIdExtension::isValidMatrixIdStrict(userId)) directChatPartner_ = userId;
    break;
  }
  return directChatPartner_;
}

bool Room::isAbandonedDMRoom() const {
  const auto partner = directChatMatrixID();
  return partner && unsafeGetUserFromMemoryOrFallback(*partner).membership() == Membership::leave &&
         summary.mJoinedMemberCount == 1 && summary.mInvitedMemberCount == 0;
}

// Tries the room name, the alias localpart, the members' names, the inviter and last the
// empty-chat text; the first that yields something wins.
std::string Room::getLocalizedDisplayname(const MatrixLocalizations& i18n) const {
  if (auto roomName = name(); !roomName.empty()) return roomName;
  if (auto localpart = MatrixIdExtension::localpart(canonicalAlias());
      localpart && !localpart->empty()) {
    return *localpart;
  }

  const auto& client = this->client();
  const auto partner = directChatMatrixID();
  std::vector<std::string> heroes;
  // The summary's heroes go before the direct-chat partner, who stands in only when the summary
  // names nobody.
  if (summary.mHeroes && !summary.mHeroes->empty()) {
    heroes = *summary.mHeroes;
  } else if (partner) {
    heroes = {*partner};
  }

  if (!heroes.empty()) {
    std::string names;
    bool first = true;
    for (const auto& hero : heroes) {
      if (hero.empty() || hero == client.userID) continue;
      // A flag rather than the loop position decides on the separator, since the own id may be
      // skipped first: own, Ann, Bob gives "Ann, Bob".
      if (!first) names += ", ";
      names += unsafeGetUserFromMemoryOrFallback(hero).calcDisplayname(i18n);
      first = false;
    }
    // Has to come before the partner check, because an abandoned direct chat still has a partner
    // and would otherwise show the plain names.
    if (isAbandonedDMRoom()) return i18n.wasDirectChatDisplayName(names);
    if (partner) return names;
    return i18n.groupWith(names);
  }

  if (membership == Membership::invite) {
    const auto& ownId = requireUserId(client);
    const auto own = unsafeGetUserFromMemoryOrFallback(ownId);
    // The sender of the own member record is the inviter; a record sent by the own id names nobody
    // else, so the empty-chat text follows.
    if (own.senderId != ownId) {
      return i18n.invitedBy(unsafeGetUserFromMemoryOrFallback(own.senderId).calcDisplayname(i18n));
    }
  }
  return i18n.emptyChat();
}

}  // namespace matrix
