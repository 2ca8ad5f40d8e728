// Room: name, avatar, topic and the direct-chat partner.

#include <glib.h>

#include <algorithm>
#include <memory>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace matrix {

namespace {

std::string textOf(const std::shared_ptr<StrippedStateEvent>& event, const char* key) {
  if (!event || !event->content.is_object()) return "";
  const auto found = event->content.find(key);
  return found != event->content.end() && found->is_string() ? found->get<std::string>() : "";
}

// The member as the state map knows it, else a bare member of that id.
// Fetching members that are not in memory is the member look-up's job.
User memberFromMemory(const Room& room, const std::string& userId) {
  const auto self = std::const_pointer_cast<Room>(room.shared_from_this());
  const auto state = room.getState("m.room.member", userId);
  if (!state) return User(userId, self);
  if (const auto* user = dynamic_cast<const User*>(state.get())) return *user;
  if (const auto* event = dynamic_cast<const Event*>(state.get())) return event->asUser();
  return User(state->content, state->senderId, state->stateKey, self);
}

std::string upperFirst(const std::string& word) {
  const gunichar first = g_utf8_get_char_validated(word.data(), static_cast<gssize>(word.size()));
  if (first == static_cast<gunichar>(-1) || first == static_cast<gunichar>(-2)) return word;
  char upper[6];
  const auto length = g_unichar_to_utf8(g_unichar_toupper(first), upper);
  const auto rest = g_utf8_next_char(word.data()) - word.data();
  return std::string(upper, static_cast<std::size_t>(length)) +
         word.substr(static_cast<std::size_t>(rest));
}

// A member's name to show: the display name, else the localpart made to
// read like a name ("anna_maria" gives "Anna Maria").
std::string memberName(const User& user, const MatrixLocalizations& i18n) {
  if (const auto name = user.displayName(); name && !name->empty()) return *name;
  if (!user.stateKey) return i18n.unknownUser();
  auto localpart = MatrixIdExtension::localpart(user.id());
  if (!localpart) return "";
  std::replace(localpart->begin(), localpart->end(), '_', ' ');
  std::string result;
  std::size_t start = 0;
  while (true) {
    const auto end = localpart->find(' ', start);
    const auto word = localpart->substr(start, end == std::string::npos ? end : end - start);
    if (start > 0) result += ' ';
    if (!word.empty()) result += upperFirst(word);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto first = result.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return result.substr(first, result.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string Room::name() const { return textOf(getState("m.room.name"), "name"); }

std::string Room::topic() const { return textOf(getState("m.room.topic"), "topic"); }

std::string Room::canonicalAlias() const {
  return textOf(getState("m.room.canonical_alias"), "alias");
}

std::optional<Uri> Room::avatar() const {
  if (const auto event = getState("m.room.avatar"); event && event->content.is_object()) {
    const auto url = event->content.find("url");
    if (url != event->content.end() && url->is_string()) {
      return Uri::tryParse(url->get<std::string>());
    }
  }
  if (const auto partner = directChatMatrixID()) {
    return memberFromMemory(*this, *partner).avatarUrl();
  }
  return std::nullopt;
}

bool Room::isSpace() const { return textOf(getState("m.room.create"), "type") == "m.space"; }

bool Room::isExtinct() const { return getState("m.room.tombstone") != nullptr; }

std::optional<std::string> Room::directChatMatrixID() const {
  const auto& client = this->client();
  const auto directChats = client.directChats();
  const auto lists = [&](const std::vector<std::string>& rooms) {
    return std::find(rooms.begin(), rooms.end(), id) != rooms.end();
  };

  if (directChatPartner_) {
    const auto entry = directChats.find(*directChatPartner_);
    if (entry != directChats.end() && lists(entry->second)) return directChatPartner_;
  }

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
  const auto entry = std::find_if(directChats.begin(), directChats.end(),
                                  [&](const auto& userRooms) { return lists(userRooms.second); });
  if (entry != directChats.end() && MatrixIdExtension::isValidMatrixIdStrict(entry->first)) {
    directChatPartner_ = entry->first;
  } else {
    directChatPartner_.reset();
  }
  return directChatPartner_;
}

bool Room::isAbandonedDMRoom() const {
  const auto partner = directChatMatrixID();
  return partner && memberFromMemory(*this, *partner).membership() == Membership::leave &&
         summary.mJoinedMemberCount == 1 && summary.mInvitedMemberCount == 0;
}

std::string Room::getLocalizedDisplayname(const MatrixLocalizations& i18n) const {
  if (auto roomName = name(); !roomName.empty()) return roomName;
  if (auto localpart = MatrixIdExtension::localpart(canonicalAlias());
      localpart && !localpart->empty()) {
    return *localpart;
  }

  const auto& client = this->client();
  const auto partner = directChatMatrixID();
  std::vector<std::string> heroes;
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
      if (!first) names += ", ";
      names += memberName(memberFromMemory(*this, hero), i18n);
      first = false;
    }
    if (isAbandonedDMRoom()) return i18n.wasDirectChatDisplayName(names);
    if (partner) return names;
    return i18n.groupWith(names);
  }

  if (membership == Membership::invite) {
    if (!client.userID) throw Exception("The client has no user id");
    const auto own = memberFromMemory(*this, *client.userID);
    if (own.senderId != *client.userID) {
      return i18n.invitedBy(memberName(memberFromMemory(*this, own.senderId), i18n));
    }
  }
  return i18n.emptyChat();
}

}  // namespace matrix
