/*
 * Collects event type strings as compile-time constants, grouped by where the events occur, so
 * that callers share one spelling. Most entries are complete types to compare for equality. Those
 * named Prefix end in a dot and are meant for building a type or testing how one starts. The
 * struct holds no state, and its one function joins a prefix and an id into an owned string.
 */
#pragma once

#include <string>
#include <string_view>

namespace matrix {

// The event types the library names.
struct EventTypes {
  // Room state.
  static constexpr std::string_view RoomCreate = "m.room.create";
  // One state event per user: the state key is the id of the user whose membership it gives, who
  // need not be the sender.
  static constexpr std::string_view RoomMember = "m.room.member";
  static constexpr std::string_view RoomName = "m.room.name";
  static constexpr std::string_view RoomTopic = "m.room.topic";
  static constexpr std::string_view RoomAvatar = "m.room.avatar";
  static constexpr std::string_view RoomCanonicalAlias = "m.room.canonical_alias";
  static constexpr std::string_view RoomAliases = "m.room.aliases";
  static constexpr std::string_view RoomJoinRules = "m.room.join_rules";
  static constexpr std::string_view GuestAccess = "m.room.guest_access";
  static constexpr std::string_view HistoryVisibility = "m.room.history_visibility";
  static constexpr std::string_view RoomPowerLevels = "m.room.power_levels";
  static constexpr std::string_view Encryption = "m.room.encryption";
  // Marks a room as replaced; the content names the room that follows it.
  static constexpr std::string_view RoomTombstone = "m.room.tombstone";
  static constexpr std::string_view RoomPinnedEvents = "m.room.pinned_events";
  // Set in the space, with the child's room id as state key. SpaceParent is the opposite link, set
  // in the child with the space's id as state key.
  static constexpr std::string_view SpaceChild = "m.space.child";
  static constexpr std::string_view SpaceParent = "m.space.parent";
  // Room state holding an image pack; UserEmotes below holds the same kind of content as account
  // data of one user.
  static constexpr std::string_view RoomEmotes = "im.ponies.room_emotes";
  static constexpr std::string_view GroupCallMember = "com.corvane.call.member";

  // Room messages and other timeline events.
  static constexpr std::string_view Message = "m.room.message";
  // Used both in room timelines and for to-device messages, so the type alone does not tell which
  // of the two an event is.
  static constexpr std::string_view Encrypted = "m.room.encrypted";
  static constexpr std::string_view Sticker = "m.sticker";
  static constexpr std::string_view Reaction = "m.reaction";
  static constexpr std::string_view Redaction = "m.room.redaction";
  static constexpr std::string_view CallInvite = "m.call.invite";
  static constexpr std::string_view CallAnswer = "m.call.answer";
  static constexpr std::string_view CallCandidates = "m.call.candidates";
  static constexpr std::string_view CallHangup = "m.call.hangup";
  static constexpr std::string_view CallReject = "m.call.reject";
  // The three poll types carry the prefix of a Matrix proposal and match only when the other side
  // uses the same prefixed names.
  static constexpr std::string_view PollStart = "org.matrix.msc3381.poll.start";
  static constexpr std::string_view PollResponse = "org.matrix.msc3381.poll.response";
  static constexpr std::string_view PollEnd = "org.matrix.msc3381.poll.end";
  static constexpr std::string_view RtcNotification = "org.matrix.msc4075.rtc.notification";

  // Ephemeral room events.
  static constexpr std::string_view Typing = "m.typing";
  static constexpr std::string_view Receipt = "m.receipt";

  // Global account data.
  static constexpr std::string_view Direct = "m.direct";
  static constexpr std::string_view PushRules = "m.push_rules";
  static constexpr std::string_view IgnoredUserList = "m.ignored_user_list";
  // The content gives the id of the default key; secretStorageKey with that id yields the type
  // that describes the key.
  static constexpr std::string_view SecretStorageDefaultKey = "m.secret_storage.default_key";
  // Not a type by itself. "m.secret_storage.default_key" does not start with it, so a prefix test
  // leaves that type out.
  static constexpr std::string_view SecretStorageKeyPrefix = "m.secret_storage.key.";
  // The three cross-signing types and MegolmBackup hold encrypted secrets, and the same strings
  // name those secrets in a SecretRequest.
  static constexpr std::string_view CrossSigningMasterKey = "m.cross_signing.master";
  static constexpr std::string_view CrossSigningSelfSigning = "m.cross_signing.self_signing";
  static constexpr std::string_view CrossSigningUserSigning = "m.cross_signing.user_signing";
  static constexpr std::string_view MegolmBackup = "m.megolm_backup.v1";
  static constexpr std::string_view UserEmotes = "im.ponies.user_emotes";
  static constexpr std::string_view EmoteRooms = "im.ponies.emote_rooms";

  // Room account data. The older marked-unread type is read, never written.
  static constexpr std::string_view Tag = "m.tag";
  static constexpr std::string_view FullyRead = "m.fully_read";
  static constexpr std::string_view MarkedUnread = "m.marked_unread";
  static constexpr std::string_view OldMarkedUnread = "com.corvane.marked_unread";

  // To-device messages ("m.room.encrypted" is Encrypted above).
  static constexpr std::string_view RoomKey = "m.room_key";
  static constexpr std::string_view RoomKeyRequest = "m.room_key_request";
  static constexpr std::string_view ForwardedRoomKey = "m.forwarded_room_key";
  // Carries no information of its own; it serves to send something over a new Olm session.
  static constexpr std::string_view Dummy = "m.dummy";
  static constexpr std::string_view SecretRequest = "m.secret.request";
  static constexpr std::string_view SecretSend = "m.secret.send";
  // Covers SecretRequest and SecretSend. The secret storage types do not match, as
  // "m.secret_storage." has an underscore where this prefix has its second dot.
  static constexpr std::string_view SecretPrefix = "m.secret.";

  // Key verification, to-device and in rooms.
  static constexpr std::string_view KeyVerificationPrefix = "m.key.verification.";
  // This type and the seven after it all start with KeyVerificationPrefix. In a room the request
  // travels as an "m.room.message" with this string as its msgtype; sent to a device, it is the
  // event type itself.
  static constexpr std::string_view KeyVerificationRequest = "m.key.verification.request";
  static constexpr std::string_view KeyVerificationReady = "m.key.verification.ready";
  static constexpr std::string_view KeyVerificationStart = "m.key.verification.start";
  static constexpr std::string_view KeyVerificationAccept = "m.key.verification.accept";
  static constexpr std::string_view KeyVerificationKey = "m.key.verification.key";
  static constexpr std::string_view KeyVerificationMac = "m.key.verification.mac";
  static constexpr std::string_view KeyVerificationCancel = "m.key.verification.cancel";
  static constexpr std::string_view KeyVerificationDone = "m.key.verification.done";

  // The type an event gets locally when it cannot be decrypted; never sent.
  static constexpr std::string_view BadEncrypted = "m.bad.encrypted";

  // The account-data type of a secret-storage key's description.
  static std::string secretStorageKey(std::string_view keyId) {
    // The id "abc" gives "m.secret_storage.key.abc"; an empty id gives the bare prefix.
    return std::string(SecretStorageKeyPrefix) + std::string(keyId);
  }
};

}  // namespace matrix
