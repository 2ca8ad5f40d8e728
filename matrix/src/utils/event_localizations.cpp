/*
 * Turns a room event into one localized line of text. localizationsMap() gives, by event type, a
 * function of one common signature; many of them only name the sender and call one
 * MatrixLocalizations method, while setting changes, memberships, reactions and voice messages
 * first read the event's content through objectAt and textAt, which yield nothing for a missing or
 * mistyped field. Plain and encrypted messages both go to localizedBodyNormalMessage, which
 * chooses again by message type. User names come from userName, which asks the event's room. The
 * two lookup tables are built on first use and only read afterwards.
 */
#include "matrix/src/utils/event_localizations.hpp"

#include <chrono>
#include <optional>

#include "matrix/api/utils/wire_enum.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/models/room_member_change_type.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"

namespace matrix {

namespace {

// The result points into json, so it is good only while the event's content stays alive and
// unchanged. A missing key, a value of another type and a json that is no object all give nullptr.
const nlohmann::json* objectAt(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  const auto found = json.find(key);
  return found != json.end() && found->is_object() ? &*found : nullptr;
}

// Takes a pointer so that the result of objectAt can be passed on without a check. A number or a
// JSON null under the key counts as absent too, which keeps get<std::string>() from throwing on
// content that some client filled wrongly.
std::optional<std::string> textAt(const nlohmann::json* json, const char* key) {
  if (!json || !json->is_object()) return std::nullopt;
  const auto found = json->find(key);
  if (found == json->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string senderName(const Event& event, const MatrixLocalizations& i18n) {
  return EventLocalizations::userName(event, event.senderId, i18n);
}

// The user a state event is about: membership events carry that user's id in the state key.
// Without a state key the name is empty.
std::string targetName(const Event& event, const MatrixLocalizations& i18n) {
  return event.stateKey ? EventLocalizations::userName(event, *event.stateKey, i18n) : "";
}

// None when the room is gone or has no client. membershipText then takes nobody for the own user
// and uses the third-person lines.
std::optional<std::string> ownUserId(const Event& event) {
  const auto room = event.room();
  if (!room || !room->hasClient()) return std::nullopt;
  return room->client().userID;
}

// A setting change: the "To" text with the setting's name when the content
// names a member of the enumeration, else the text without a value.
template <class E>
std::string settingChange(const Event& event, const MatrixLocalizations& i18n, const char* key,
                          std::string (MatrixLocalizations::*withValue)(std::string_view,
                                                                       std::string_view) const,
                          std::string (MatrixLocalizations::*withoutValue)(std::string_view)
                              const) {
  const auto name = senderName(event, i18n);
  if (const auto text = textAt(&event.content, key)) {
    if (const auto value = fromWire<E>(*text)) {
      // The value's own name is localized first and then placed in the sentence, so both parts are
      // in the same language.
      return (i18n.*withValue)(name, getLocalizedString(*value, i18n));
    }
  }
  return (i18n.*withoutValue)(name);
}

// The sentence depends on the kind of change that roomMemberChangeType reports and on whether the
// own user sent the event or is its target. Changes that people make to themselves, such as a join
// or a knock, are told about the target; changes made to others, such as a kick or a ban, also
// name the sender.
std::string membershipText(const Event& event, const MatrixLocalizations& i18n) {
  const auto own = ownUserId(event);
  // own is tested before it is read, as it may be empty. An event without a state key compares
  // unequal to any id, so it never counts as aimed at the own user.
  const bool youTarget = own && event.stateKey == *own;
  const bool youSender = own && event.senderId == *own;
  const auto target = targetName(event, i18n);
  switch (roomMemberChangeType(event)) {
    case RoomMemberChangeType::avatar:
      return i18n.changedTheProfileAvatar(target);
    case RoomMemberChangeType::displayname: {
      // Kept in a local because textAt gets a pointer into it. The two names are read from the old
      // and new content, since targetName gives a single name and not the pair before and after; a
      // missing one reads as empty.
      const auto previous = event.prevContent();
      return i18n.changedTheDisplaynameTo(
          textAt(previous ? &*previous : nullptr, "displayname").value_or(""),
          textAt(&event.content, "displayname").value_or(""));
    }
    case RoomMemberChangeType::join:
    // A change that fits no other kind is told as a join.
    case RoomMemberChangeType::other:
      return youTarget ? i18n.youJoinedTheChat() : i18n.joinedTheChat(target);
    case RoomMemberChangeType::acceptInvite:
      return youTarget ? i18n.youAcceptedTheInvitation() : i18n.acceptedTheInvitation(target);
    case RoomMemberChangeType::rejectInvite:
      return youTarget ? i18n.youRejectedTheInvitation() : i18n.rejectedTheInvitation(target);
    case RoomMemberChangeType::withdrawInvitation:
      return youSender ? i18n.youHaveWithdrawnTheInvitationFor(target)
                       : i18n.hasWithdrawnTheInvitationFor(senderName(event, i18n), target);
    case RoomMemberChangeType::leave:
      return i18n.userLeftTheChat(target);
    case RoomMemberChangeType::kick:
      return youSender ? i18n.youKicked(target) : i18n.kicked(senderName(event, i18n), target);
    case RoomMemberChangeType::invite:
      // The sender is tested before the target, so the second person goes to the inviter first;
      // only an invitation from someone else reads as "invited by".
      if (youSender) return i18n.youInvitedUser(target);
      if (youTarget) return i18n.youInvitedBy(senderName(event, i18n));
      return i18n.invitedUser(senderName(event, i18n), target);
    case RoomMemberChangeType::ban:
      return youSender ? i18n.youBannedUser(target)
                       : i18n.bannedUser(senderName(event, i18n), target);
    case RoomMemberChangeType::unban:
      return youSender ? i18n.youUnbannedUser(target)
                       : i18n.unbannedUser(senderName(event, i18n), target);
    case RoomMemberChangeType::knock:
      return i18n.hasKnocked(target);
  }
  // Each case above returns, so only a value without a case gets here.
  return i18n.joinedTheChat(target);
}

// The body is compared with fixed English sentences, full stop included. If the code that writes
// one of them changes its wording, that case no longer matches and the raw body is shown. The
// localized texts get their full stop here, while the raw body goes out as it is.
std::string decryptErrorText(const Event& event, const MatrixLocalizations& i18n) {
  const auto body = event.body();
  if (body == "The secure channel with the sender was corrupted.") {
    return i18n.channelCorruptedDecryptError() + ".";
  }
  if (body == "Encryption is not enabled in your client.") return i18n.encryptionNotEnabled() + ".";
  if (body == "Unknown encryption algorithm.") return i18n.unknownEncryptionAlgorithm() + ".";
  if (body == "The sender has not sent us the session key.") return i18n.noPermission() + ".";
  return body;
}

// The length of a voice message, which Matrix gives in milliseconds: 4200 stands for 4.2 seconds.
// A text or a fraction such as 4200.5 counts as no duration, and the line is then made without
// one.
std::optional<std::chrono::milliseconds> voiceDuration(const Event& event) {
  const auto* info = objectAt(event.content, "info");
  if (!info) return std::nullopt;
  const auto found = info->find("duration");
  if (found == info->end() || !found->is_number_integer()) return std::nullopt;
  return std::chrono::milliseconds(found->get<std::int64_t>());
}

using Sender = std::string (MatrixLocalizations::*)(std::string_view) const;

// The operation of a text that names only the sender.
template <Sender text>
std::string bySender(const Event& event, const MatrixLocalizations& i18n, std::string_view) {
  // The method is a template argument, so each instantiation is an ordinary function with the
  // signature of Localization and the map can hold it as a plain pointer. As a run-time value it
  // would have to be captured, which a plain function pointer cannot do.
  return (i18n.*text)(senderName(event, i18n));
}

}  // namespace

std::string EventLocalizations::userName(const Event& event, const std::string& userId,
                                         const MatrixLocalizations& i18n) {
  const auto room = event.room();
  if (!room) return userId;
  // This call yields a user and not a future, so the line makers can stay synchronous.
  return room->unsafeGetUserFromMemoryOrFallback(userId).calcDisplayname(i18n);
}

// Tries the types whose line names only the sender, then audio, emotes and messages that could not
// be decrypted. Whatever is left, such as m.text or a type not listed, shows its body unchanged.
std::string EventLocalizations::localizedBodyNormalMessage(const Event& event,
                                                           const MatrixLocalizations& i18n,
                                                           std::string_view body) {
  const auto type = event.messageType();
  // The values are pointers to member functions, so the language is settled by the i18n object at
  // each call and not by the table.
  static const std::map<std::string, Sender, std::less<>> bySenderName = {
      {"m.image", &MatrixLocalizations::sentAPicture},
      {"m.file", &MatrixLocalizations::sentAFile},
      {"m.video", &MatrixLocalizations::sentAVideo},
      {"m.location", &MatrixLocalizations::sharedTheLocation},
      {"m.sticker", &MatrixLocalizations::sentASticker},
      {"m.key.verification.request", &MatrixLocalizations::requestedKeyVerification},
      {"m.key.verification.cancel", &MatrixLocalizations::canceledKeyVerification},
      {"m.key.verification.done", &MatrixLocalizations::completedKeyVerification},
      {"m.key.verification.ready", &MatrixLocalizations::isReadyForKeyVerification},
      {"m.key.verification.accept", &MatrixLocalizations::acceptedKeyVerification},
      {"m.key.verification.start", &MatrixLocalizations::startedKeyVerification},
      {"org.matrix.msc4075.rtc.notification", &MatrixLocalizations::incomingCallFrom},
  };
  if (const auto found = bySenderName.find(type); found != bySenderName.end()) {
    return (i18n.*(found->second))(senderName(event, i18n));
  }
  if (type == "m.audio") {
    // A voice message is an m.audio whose content has an object under this key; an empty object is
    // enough. Other audio gets the plain line.
    if (objectAt(event.content, "org.matrix.msc3245.voice")) {
      return i18n.voiceMessage(senderName(event, i18n), voiceDuration(event));
    }
    return i18n.sentAnAudio(senderName(event, i18n));
  }
  // A body "waves" gives "* waves"; the sender's name is not part of the line.
  if (type == "m.emote") return "* " + std::string(body);
  // The map sends "m.room.encrypted" to this method as well, so an event that stayed undecryptable
  // can arrive here with this message type.
  if (type == "m.bad.encrypted") return i18n.couldNotDecryptMessage(decryptErrorText(event, i18n));
  return std::string(body);
}

// The reference is to a static local, so it stays valid until the program ends, and C++ builds it
// once even when several threads call first at the same time. A type without an entry is for the
// caller to handle. std::less<> allows a lookup by std::string_view without making a string.
const std::map<std::string, EventLocalizations::Localization, std::less<>>&
EventLocalizations::localizationsMap() {
  using I = MatrixLocalizations;
  static const std::map<std::string, Localization, std::less<>> map = {
      {"m.sticker", &bySender<&I::sentASticker>},
      {"m.room.redaction",
       [](const Event& event, const I& i18n, std::string_view) {
         return i18n.redactedAnEvent(senderName(event, i18n));
       }},
      {"m.room.aliases", &bySender<&I::changedTheRoomAliases>},
      {"m.room.canonical_alias", &bySender<&I::changedTheRoomInvitationLink>},
      {"m.room.create", &bySender<&I::createdTheChat>},
      {"m.room.tombstone",
       [](const Event&, const I& i18n, std::string_view) { return i18n.roomHasBeenUpgraded(); }},
      {"m.room.join_rules",
       [](const Event& event, const I& i18n, std::string_view) {
         return settingChange<JoinRules>(event, i18n, "join_rule", &I::changedTheJoinRulesTo,
                                         &I::changedTheJoinRules);
       }},
      {"m.room.member",
       [](const Event& event, const I& i18n, std::string_view) {
         return membershipText(event, i18n);
       }},
      {"m.room.power_levels", &bySender<&I::changedTheChatPermissions>},
      {"m.room.name",
       [](const Event& event, const I& i18n, std::string_view) {
         // A name that is missing or no text reads as empty, and the sentence is made all the
         // same; the topic below works alike.
         return i18n.changedTheChatNameTo(senderName(event, i18n),
                                          textAt(&event.content, "name").value_or(""));
       }},
      {"m.room.topic",
       [](const Event& event, const I& i18n, std::string_view) {
         return i18n.changedTheChatDescriptionTo(senderName(event, i18n),
                                                 textAt(&event.content, "topic").value_or(""));
       }},
      {"m.room.avatar", &bySender<&I::changedTheChatAvatar>},
      {"m.room.guest_access",
       [](const Event& event, const I& i18n, std::string_view) {
         return settingChange<GuestAccess>(event, i18n, "guest_access",
                                           &I::changedTheGuestAccessRulesTo,
                                           &I::changedTheGuestAccessRules);
       }},
      {"m.room.history_visibility",
       [](const Event& event, const I& i18n, std::string_view) {
         return settingChange<HistoryVisibility>(event, i18n, "history_visibility",
                                                 &I::changedTheHistoryVisibilityTo,
                                                 &I::changedTheHistoryVisibility);
       }},
      {"m.room.encryption", &bySender<&I::activatedEndToEndEncryption>},
      {"m.call.answer", &bySender<&I::answeredTheCall>},
      {"m.call.hangup", &bySender<&I::endedTheCall>},
      {"m.call.invite", &bySender<&I::startedACall>},
      {"m.call.candidates", &bySender<&I::sentCallInformations>},
      {"m.room.encrypted", &EventLocalizations::localizedBodyNormalMessage},
      {"m.room.message", &EventLocalizations::localizedBodyNormalMessage},
      {"m.reaction",
       [](const Event& event, const I& i18n, std::string_view body) {
         // A reaction's key, normally an emoji, stands in the content under m.relates_to. When
         // that object is missing, objectAt gives nullptr, textAt passes it on as no text, and the
         // body takes the key's place.
         const auto key = textAt(objectAt(event.content, "m.relates_to"), "key");
         // Both branches become a std::string_view; key is a local, so the text behind the view
         // lives until the call returns.
         return i18n.reactedWith(senderName(event, i18n), key ? *key : body);
       }},
      {"com.corvane.refreshing_last_event",
       [](const Event&, const I& i18n, std::string_view) { return i18n.refreshingLastEvent(); }},
      {"org.matrix.msc3381.poll.start",
       [](const Event& event, const I& i18n, std::string_view) {
         return i18n.startedAPoll(senderName(event, i18n));
       }},
      {"org.matrix.msc3381.poll.end",
       [](const Event&, const I& i18n, std::string_view) { return i18n.pollHasBeenEnded(); }},
  };
  return map;
}

}  // namespace matrix
