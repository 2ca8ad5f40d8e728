/*
 * Sets out the contract for display texts: an abstract class with one method per text, an English
 * subclass, and free functions that format a length or name a room setting. A caller passes names
 * as views and gets back a string it owns. For a changed setting the path has two steps:
 * getLocalizedString turns the value into a name, which then goes as ruleName into the matching
 * method ending in To. Using the same implementation for both steps keeps the sentence in one
 * language. The classes declare no data members and the text methods are const, so calls can come
 * in any order.
 */
#pragma once

// The texts the room model shows to people (room and member names, one-line
// event texts, the names of room settings) come from an implementation of
// MatrixLocalizations that the caller hands in; MatrixDefaultLocalizations is
// the built-in English one, used where the caller hands in none.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/generated/model/guest_access.hpp"
#include "matrix/api/generated/model/history_visibility.hpp"
#include "matrix/api/generated/model/join_rules.hpp"

namespace matrix {

// Every argument is a text the room model has already made: display names
// (computed with the same localisation), a chat name, a rule's setting name,
// an error text or an event type.
class MatrixLocalizations {
 public:
  // Virtual so that deleting an implementation through a MatrixLocalizations pointer runs the
  // derived destructor.
  virtual ~MatrixLocalizations() = default;

  // Like the other pure virtual texts, this must be overridden before a class can be instantiated.
  // A new text therefore needs a declaration here, an override in MatrixDefaultLocalizations and a
  // body; without the override, instance() no longer compiles.
  virtual std::string emptyChat() const = 0;
  // Takes no argument, so the text cannot carry an id or other hint about which user is meant.
  virtual std::string unknownUser() const = 0;
  virtual std::string pollHasBeenEnded() const = 0;
  virtual std::string refreshingLastEvent() const = 0;
  // A bare reason with no sender and no lead-in, as are the two after it. couldNotDecryptMessage
  // is the method that puts a lead-in before a reason it is given.
  virtual std::string channelCorruptedDecryptError() const = 0;
  virtual std::string encryptionNotEnabled() const = 0;
  virtual std::string unknownEncryptionAlgorithm() const = 0;
  // The reason text when the sender did not send us the session key.
  virtual std::string noPermission() const = 0;
  // This and the next three name the HistoryVisibility values invited, joined, shared and
  // worldReadable, in that order. Each result has to work as a label and also at the end of
  // changedTheHistoryVisibilityTo.
  virtual std::string fromTheInvitation() const = 0;
  virtual std::string fromJoining() const = 0;
  virtual std::string visibleForAllParticipants() const = 0;
  virtual std::string visibleForEveryone() const = 0;
  // This and guestsAreForbidden cover GuestAccess::canJoin and GuestAccess::forbidden;
  // getLocalizedString is what ties each value to its method.
  virtual std::string guestsCanJoin() const = 0;
  virtual std::string guestsAreForbidden() const = 0;
  // Used for JoinRules::public_, as invitedUsersOnly is for JoinRules::invite. The remaining join
  // rules have no method here, so an implementation cannot translate them.
  virtual std::string anyoneCanJoin() const = 0;
  virtual std::string invitedUsersOnly() const = 0;
  virtual std::string roomHasBeenUpgraded() const = 0;
  // The texts for the local user are whole sentences of their own, so an implementation can use
  // the right verb form instead of placing you() before a third-person ending.
  virtual std::string youJoinedTheChat() const = 0;
  virtual std::string youAcceptedTheInvitation() const = 0;
  virtual std::string youRejectedTheInvitation() const = 0;
  // Stands where a sender name would for the local user, before ": ".
  virtual std::string you() const = 0;
  virtual std::string cancelledSend() const = 0;

  // The duration is absent when the voice message carries none.
  virtual std::string voiceMessage(std::string_view senderName,
                                   std::optional<std::chrono::milliseconds> duration) const = 0;
  // The names come as one ready-made string, so an implementation cannot tell how many there are
  // and its wording has to fit any number.
  virtual std::string groupWith(std::string_view names) const = 0;
  // Gets the name the chat had before; an implementation decides how to show that it is a former
  // one, which the English text does with brackets.
  virtual std::string wasDirectChatDisplayName(std::string_view oldDisplayName) const = 0;
  virtual std::string invitedBy(std::string_view senderName) const = 0;
  // The key is the reaction itself, often an emoji, and belongs in the text unchanged.
  virtual std::string reactedWith(std::string_view senderName,
                                  std::string_view reactionKey) const = 0;
  // The kind of content is fixed by the method, not passed as an argument, so each language can
  // inflect the whole phrase. A further kind needs a method of its own.
  virtual std::string sentAPicture(std::string_view senderName) const = 0;
  virtual std::string sentAFile(std::string_view senderName) const = 0;
  virtual std::string sentAnAudio(std::string_view senderName) const = 0;
  virtual std::string sentAVideo(std::string_view senderName) const = 0;
  virtual std::string sharedTheLocation(std::string_view senderName) const = 0;
  virtual std::string sentASticker(std::string_view senderName) const = 0;
  // The verification texts carry no state: each describes a single event, and nothing here checks
  // that a request came before a start or a completion.
  virtual std::string requestedKeyVerification(std::string_view senderName) const = 0;
  virtual std::string canceledKeyVerification(std::string_view senderName) const = 0;
  virtual std::string completedKeyVerification(std::string_view senderName) const = 0;
  virtual std::string isReadyForKeyVerification(std::string_view senderName) const = 0;
  virtual std::string acceptedKeyVerification(std::string_view senderName) const = 0;
  virtual std::string startedKeyVerification(std::string_view senderName) const = 0;
  virtual std::string incomingCallFrom(std::string_view senderName) const = 0;
  // Has no sender argument, so the text can say why a message is unreadable but not whose it is.
  virtual std::string couldNotDecryptMessage(std::string_view errorText) const = 0;
  virtual std::string sentCallInformations(std::string_view senderName) const = 0;
  virtual std::string startedACall(std::string_view senderName) const = 0;
  virtual std::string endedTheCall(std::string_view senderName) const = 0;
  virtual std::string answeredTheCall(std::string_view senderName) const = 0;
  virtual std::string activatedEndToEndEncryption(std::string_view senderName) const = 0;
  // The form to use when there is no setting name to show. The guest access and join rule methods
  // below come in the same pairs: one without a name, one ending in To that needs one.
  virtual std::string changedTheHistoryVisibility(std::string_view senderName) const = 0;
  // ruleName is display text, not the enum value, so an implementation places it in the sentence
  // and does not need to look it up again.
  virtual std::string changedTheHistoryVisibilityTo(std::string_view senderName,
                                                    std::string_view ruleName) const = 0;
  virtual std::string changedTheGuestAccessRules(std::string_view senderName) const = 0;
  virtual std::string changedTheGuestAccessRulesTo(std::string_view senderName,
                                                   std::string_view ruleName) const = 0;
  virtual std::string changedTheJoinRules(std::string_view senderName) const = 0;
  virtual std::string changedTheJoinRulesTo(std::string_view senderName,
                                            std::string_view ruleName) const = 0;
  virtual std::string changedTheChatAvatar(std::string_view senderName) const = 0;
  // The description can be long or hold several lines; no limit is passed along, so an
  // implementation gets the whole text.
  virtual std::string changedTheChatDescriptionTo(std::string_view senderName,
                                                  std::string_view description) const = 0;
  virtual std::string changedTheChatNameTo(std::string_view senderName,
                                           std::string_view chatName) const = 0;
  virtual std::string changedTheChatPermissions(std::string_view senderName) const = 0;
  virtual std::string createdTheChat(std::string_view senderName) const = 0;
  virtual std::string changedTheRoomInvitationLink(std::string_view senderName) const = 0;
  virtual std::string changedTheRoomAliases(std::string_view senderName) const = 0;
  // A redaction event, named by its own sender: the one who redacted.
  virtual std::string redactedAnEvent(std::string_view redactorName) const = 0;
  // From here on many methods take targetName, the person the event is about, in place of the one
  // who sent it. With only a target, that person is the subject unless the method name starts with
  // "you".
  virtual std::string changedTheProfileAvatar(std::string_view targetName) const = 0;
  // Both names belong to the same person, before and after the change. They share a type, so the
  // compiler will not catch them in the wrong order.
  virtual std::string changedTheDisplaynameTo(std::string_view oldName,
                                              std::string_view newName) const = 0;
  virtual std::string joinedTheChat(std::string_view targetName) const = 0;
  virtual std::string acceptedTheInvitation(std::string_view targetName) const = 0;
  virtual std::string rejectedTheInvitation(std::string_view targetName) const = 0;
  virtual std::string youHaveWithdrawnTheInvitationFor(std::string_view targetName) const = 0;
  // The sender is the one who takes back the invitation and the target the one who had it. When
  // the local user is the one acting, youHaveWithdrawnTheInvitationFor takes the target alone.
  virtual std::string hasWithdrawnTheInvitationFor(std::string_view senderName,
                                                   std::string_view targetName) const = 0;
  virtual std::string userLeftTheChat(std::string_view targetName) const = 0;
  // For a kick by the local user, with only the person removed passed in; kicked is the form that
  // names both sides. The ban and unban methods are split in the same way.
  virtual std::string youKicked(std::string_view targetName) const = 0;
  virtual std::string kicked(std::string_view senderName, std::string_view targetName) const = 0;
  virtual std::string youInvitedUser(std::string_view targetName) const = 0;
  // The local user is the one invited and senderName the one who invited them, the reverse of
  // youInvitedUser. Both take a single view, so mixing them up compiles and turns the meaning
  // round.
  virtual std::string youInvitedBy(std::string_view senderName) const = 0;
  virtual std::string invitedUser(std::string_view senderName,
                                  std::string_view targetName) const = 0;
  virtual std::string youBannedUser(std::string_view targetName) const = 0;
  virtual std::string bannedUser(std::string_view senderName,
                                 std::string_view targetName) const = 0;
  virtual std::string youUnbannedUser(std::string_view targetName) const = 0;
  virtual std::string unbannedUser(std::string_view senderName,
                                   std::string_view targetName) const = 0;
  // The target is the person knocking, so the one name passed is the subject of the sentence.
  virtual std::string hasKnocked(std::string_view targetName) const = 0;
  // Gets the raw event type, not a display name, so it is the one piece of the text that stays the
  // same in each language.
  virtual std::string unknownEvent(std::string_view type) const = 0;
  // A redacted event, named by the sender of the redaction.
  virtual std::string removedBy(std::string_view redactorName) const = 0;

  // The description of a started poll is the room model's own, in every
  // language: implementations cannot replace it.
  std::string startedAPoll(std::string_view senderName) const;
};

// The built-in English texts.
class MatrixDefaultLocalizations : public MatrixLocalizations {
 public:
  // The one shared instance.
  static const MatrixDefaultLocalizations& instance();

  // The override keyword on these declarations makes the compiler reject one whose signature no
  // longer matches the base. Without it, a changed parameter would quietly declare a separate
  // method.
  std::string emptyChat() const override;
  std::string unknownUser() const override;
  std::string pollHasBeenEnded() const override;
  std::string refreshingLastEvent() const override;
  std::string channelCorruptedDecryptError() const override;
  std::string encryptionNotEnabled() const override;
  std::string unknownEncryptionAlgorithm() const override;
  std::string noPermission() const override;
  std::string fromTheInvitation() const override;
  std::string fromJoining() const override;
  std::string visibleForAllParticipants() const override;
  std::string visibleForEveryone() const override;
  std::string guestsCanJoin() const override;
  std::string guestsAreForbidden() const override;
  std::string anyoneCanJoin() const override;
  std::string invitedUsersOnly() const override;
  std::string roomHasBeenUpgraded() const override;
  std::string youJoinedTheChat() const override;
  std::string youAcceptedTheInvitation() const override;
  std::string youRejectedTheInvitation() const override;
  std::string you() const override;
  std::string cancelledSend() const override;
  // The optional has to be passed on as it is: the English text leaves the time out when it is
  // absent, but shows "00:00" for a length of zero.
  std::string voiceMessage(std::string_view senderName,
                           std::optional<std::chrono::milliseconds> duration) const override;
  std::string groupWith(std::string_view names) const override;
  std::string wasDirectChatDisplayName(std::string_view oldDisplayName) const override;
  std::string invitedBy(std::string_view senderName) const override;
  std::string reactedWith(std::string_view senderName, std::string_view reactionKey) const override;
  std::string sentAPicture(std::string_view senderName) const override;
  std::string sentAFile(std::string_view senderName) const override;
  std::string sentAnAudio(std::string_view senderName) const override;
  std::string sentAVideo(std::string_view senderName) const override;
  std::string sharedTheLocation(std::string_view senderName) const override;
  std::string sentASticker(std::string_view senderName) const override;
  std::string requestedKeyVerification(std::string_view senderName) const override;
  std::string canceledKeyVerification(std::string_view senderName) const override;
  std::string completedKeyVerification(std::string_view senderName) const override;
  std::string isReadyForKeyVerification(std::string_view senderName) const override;
  std::string acceptedKeyVerification(std::string_view senderName) const override;
  std::string startedKeyVerification(std::string_view senderName) const override;
  std::string incomingCallFrom(std::string_view senderName) const override;
  std::string couldNotDecryptMessage(std::string_view errorText) const override;
  std::string sentCallInformations(std::string_view senderName) const override;
  std::string startedACall(std::string_view senderName) const override;
  std::string endedTheCall(std::string_view senderName) const override;
  std::string answeredTheCall(std::string_view senderName) const override;
  std::string activatedEndToEndEncryption(std::string_view senderName) const override;
  std::string changedTheHistoryVisibility(std::string_view senderName) const override;
  // Adds ruleName at the end without changing its case, so a label such as "From joining" keeps
  // its capital in mid-sentence.
  std::string changedTheHistoryVisibilityTo(std::string_view senderName,
                                            std::string_view ruleName) const override;
  std::string changedTheGuestAccessRules(std::string_view senderName) const override;
  std::string changedTheGuestAccessRulesTo(std::string_view senderName,
                                           std::string_view ruleName) const override;
  std::string changedTheJoinRules(std::string_view senderName) const override;
  std::string changedTheJoinRulesTo(std::string_view senderName,
                                    std::string_view ruleName) const override;
  std::string changedTheChatAvatar(std::string_view senderName) const override;
  std::string changedTheChatDescriptionTo(std::string_view senderName,
                                          std::string_view description) const override;
  std::string changedTheChatNameTo(std::string_view senderName,
                                   std::string_view chatName) const override;
  std::string changedTheChatPermissions(std::string_view senderName) const override;
  std::string createdTheChat(std::string_view senderName) const override;
  std::string changedTheRoomInvitationLink(std::string_view senderName) const override;
  std::string changedTheRoomAliases(std::string_view senderName) const override;
  std::string redactedAnEvent(std::string_view redactorName) const override;
  std::string changedTheProfileAvatar(std::string_view targetName) const override;
  // Parameter order is old name, then new name, and the English sentence opens with the old one.
  std::string changedTheDisplaynameTo(std::string_view oldName,
                                      std::string_view newName) const override;
  std::string joinedTheChat(std::string_view targetName) const override;
  std::string acceptedTheInvitation(std::string_view targetName) const override;
  std::string rejectedTheInvitation(std::string_view targetName) const override;
  std::string youHaveWithdrawnTheInvitationFor(std::string_view targetName) const override;
  std::string hasWithdrawnTheInvitationFor(std::string_view senderName,
                                           std::string_view targetName) const override;
  std::string userLeftTheChat(std::string_view targetName) const override;
  std::string youKicked(std::string_view targetName) const override;
  std::string kicked(std::string_view senderName, std::string_view targetName) const override;
  std::string youInvitedUser(std::string_view targetName) const override;
  std::string youInvitedBy(std::string_view senderName) const override;
  std::string invitedUser(std::string_view senderName, std::string_view targetName) const override;
  std::string youBannedUser(std::string_view targetName) const override;
  std::string bannedUser(std::string_view senderName, std::string_view targetName) const override;
  std::string youUnbannedUser(std::string_view targetName) const override;
  std::string unbannedUser(std::string_view senderName, std::string_view targetName) const override;
  std::string hasKnocked(std::string_view targetName) const override;
  std::string unknownEvent(std::string_view type) const override;
  std::string removedBy(std::string_view redactorName) const override;
};

// A voice message's length as minutes and seconds, each at least two digits:
// 65 s gives "01:05", 62 min 5 s "62:05" (hours are not split off).
std::string voiceMessageDuration(std::chrono::milliseconds duration);

// The names of room settings. Join rules without a text of their own
// (knock, private, restricted, knockRestricted) give their member name.
std::string getLocalizedString(HistoryVisibility value, const MatrixLocalizations& i18n);
// The overload is chosen by the enum type, so each setting keeps its own mapping under one
// function name. A value outside the listed members gives an empty string, which callers should
// expect before building a sentence from it.
std::string getLocalizedString(GuestAccess value, const MatrixLocalizations& i18n);
// i18n is read only during the call and the result is a string of its own, so it stays valid after
// the implementation is gone.
std::string getLocalizedString(JoinRules value, const MatrixLocalizations& i18n);

}  // namespace matrix
