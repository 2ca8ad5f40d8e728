/*
 * Answers the room model's requests for user-facing texts by forwarding them to the l10n catalogue
 * the object holds. A call comes in through the matrix::MatrixLocalizations interface, its names
 * and other arguments go to a catalogue method, and the finished sentence goes back as an owned
 * std::string. The methods are const, keep nothing between calls and need no order among
 * themselves. Most map to a catalogue method of the same name; where the name or the arguments
 * differ, the app shows something other than the room model's method suggests.
 */
#include "app/utils/matrix_sdk_extensions/matrix_locals.hpp"

namespace tandrel::app {

// The result is copied into a std::string here and in the other methods without arguments, so the
// caller may keep the text after the catalogue is gone.
std::string MatrixLocals::emptyChat() const { return std::string(catalogue_->emptyChat()); }

// Maps to user(), so changing that catalogue entry changes this text too.
std::string MatrixLocals::unknownUser() const { return std::string(catalogue_->user()); }

std::string MatrixLocals::pollHasBeenEnded() const {
  return std::string(catalogue_->pollHasBeenEnded());
}

// Borrows the general loadingPleaseWait entry: there is no wording special to the last event, and
// an edit made for other loading screens shows up here as well.
std::string MatrixLocals::refreshingLastEvent() const {
  return std::string(catalogue_->loadingPleaseWait());
}

std::string MatrixLocals::channelCorruptedDecryptError() const {
  return std::string(catalogue_->channelCorruptedDecryptError());
}

std::string MatrixLocals::encryptionNotEnabled() const {
  return std::string(catalogue_->encryptionNotEnabled());
}

std::string MatrixLocals::unknownEncryptionAlgorithm() const {
  return std::string(catalogue_->unknownEncryptionAlgorithm());
}

// A missing permission is worded as a missing key. Whoever looks for this text in the catalogue
// has to search for noKeyForThisMessage.
std::string MatrixLocals::noPermission() const {
  return std::string(catalogue_->noKeyForThisMessage());
}

std::string MatrixLocals::fromTheInvitation() const {
  return std::string(catalogue_->fromTheInvitation());
}

std::string MatrixLocals::fromJoining() const { return std::string(catalogue_->fromJoining()); }

std::string MatrixLocals::visibleForAllParticipants() const {
  return std::string(catalogue_->visibleForAllParticipants());
}

std::string MatrixLocals::visibleForEveryone() const {
  return std::string(catalogue_->visibleForEveryone());
}

std::string MatrixLocals::guestsCanJoin() const { return std::string(catalogue_->guestsCanJoin()); }

std::string MatrixLocals::guestsAreForbidden() const {
  return std::string(catalogue_->guestsAreForbidden());
}

std::string MatrixLocals::anyoneCanJoin() const { return std::string(catalogue_->anyoneCanJoin()); }

std::string MatrixLocals::invitedUsersOnly() const {
  return std::string(catalogue_->invitedUsersOnly());
}

std::string MatrixLocals::roomHasBeenUpgraded() const {
  return std::string(catalogue_->roomHasBeenUpgraded());
}

// Takes no name, unlike joinedTheChat. Nothing here compares users, so the caller has to choose
// between the two forms.
std::string MatrixLocals::youJoinedTheChat() const {
  return std::string(catalogue_->youJoinedTheChat());
}

std::string MatrixLocals::youAcceptedTheInvitation() const {
  return std::string(catalogue_->youAcceptedTheInvitation());
}

std::string MatrixLocals::youRejectedTheInvitation() const {
  return std::string(catalogue_->youRejectedTheInvitation());
}

std::string MatrixLocals::you() const { return std::string(catalogue_->you()); }

// The catalogue entry is called sendCanceled, with the words in the other order and a single l.
std::string MatrixLocals::cancelledSend() const { return std::string(catalogue_->sendCanceled()); }

// The test is on whether a duration is present, not on its value: zero milliseconds still goes
// through voiceMessageDuration, and only std::nullopt gives the empty text.
std::string MatrixLocals::voiceMessage(std::string_view senderName,
                                       std::optional<std::chrono::milliseconds> duration) const {
  // Unlike the room model's own text, no blank follows the duration here.
  return catalogue_->sentVoiceMessage(
      senderName, duration ? matrix::voiceMessageDuration(*duration) : std::string());
}

// The names come as one text; joining several of them is up to the caller.
std::string MatrixLocals::groupWith(std::string_view names) const {
  return catalogue_->groupWith(names);
}

std::string MatrixLocals::wasDirectChatDisplayName(std::string_view oldDisplayName) const {
  return catalogue_->wasDirectChatDisplayName(oldDisplayName);
}

// The one method that bypasses the catalogue: "Alice" gives just "Alice", with no words around the
// name and nothing to translate.
std::string MatrixLocals::invitedBy(std::string_view senderName) const {
  return std::string(senderName);
}

// Both parameters are string_view, so swapping sender and reaction would still compile and give a
// sentence with the two reversed. The same care is needed in the other methods with two names or
// values.
std::string MatrixLocals::reactedWith(std::string_view senderName,
                                      std::string_view reactionKey) const {
  return catalogue_->reactedWith(senderName, reactionKey);
}

// Only the sender goes into this and the following attachment sentences; a file name or size is
// not available here.
std::string MatrixLocals::sentAPicture(std::string_view senderName) const {
  return catalogue_->sentAPicture(senderName);
}

std::string MatrixLocals::sentAFile(std::string_view senderName) const {
  return catalogue_->sentAFile(senderName);
}

std::string MatrixLocals::sentAnAudio(std::string_view senderName) const {
  return catalogue_->sentAnAudio(senderName);
}

std::string MatrixLocals::sentAVideo(std::string_view senderName) const {
  return catalogue_->sentAVideo(senderName);
}

std::string MatrixLocals::sharedTheLocation(std::string_view senderName) const {
  return catalogue_->sharedTheLocation(senderName);
}

std::string MatrixLocals::sentASticker(std::string_view senderName) const {
  return catalogue_->sentASticker(senderName);
}

// The six key verification steps, down to startedKeyVerification, each have a sentence of their
// own. No progress is remembered between them, so the caller must pick the one that fits the step.
std::string MatrixLocals::requestedKeyVerification(std::string_view senderName) const {
  return catalogue_->requestedKeyVerification(senderName);
}

std::string MatrixLocals::canceledKeyVerification(std::string_view senderName) const {
  return catalogue_->canceledKeyVerification(senderName);
}

std::string MatrixLocals::completedKeyVerification(std::string_view senderName) const {
  return catalogue_->completedKeyVerification(senderName);
}

std::string MatrixLocals::isReadyForKeyVerification(std::string_view senderName) const {
  return catalogue_->isReadyForKeyVerification(senderName);
}

std::string MatrixLocals::acceptedKeyVerification(std::string_view senderName) const {
  return catalogue_->acceptedKeyVerification(senderName);
}

std::string MatrixLocals::startedKeyVerification(std::string_view senderName) const {
  return catalogue_->startedKeyVerification(senderName);
}

std::string MatrixLocals::incomingCallFrom(std::string_view senderName) const {
  return catalogue_->incomingCallFrom(senderName);
}

// Takes an error text where its neighbours take a sender. It is passed on as it came, so its
// language is whatever the caller supplied.
std::string MatrixLocals::couldNotDecryptMessage(std::string_view errorText) const {
  return catalogue_->couldNotDecryptMessage(errorText);
}

std::string MatrixLocals::sentCallInformations(std::string_view senderName) const {
  return catalogue_->sentCallInformations(senderName);
}

std::string MatrixLocals::startedACall(std::string_view senderName) const {
  return catalogue_->startedACall(senderName);
}

std::string MatrixLocals::endedTheCall(std::string_view senderName) const {
  return catalogue_->endedTheCall(senderName);
}

std::string MatrixLocals::answeredTheCall(std::string_view senderName) const {
  return catalogue_->answeredTheCall(senderName);
}

std::string MatrixLocals::activatedEndToEndEncryption(std::string_view senderName) const {
  return catalogue_->activatedEndToEndEncryption(senderName);
}

std::string MatrixLocals::changedTheHistoryVisibility(std::string_view senderName) const {
  return catalogue_->changedTheHistoryVisibility(senderName);
}

// ruleName is not translated here. A caller that wants the whole sentence in the user's language
// has to localise the rule first, for instance with visibleForEveryone().
std::string MatrixLocals::changedTheHistoryVisibilityTo(std::string_view senderName,
                                                        std::string_view ruleName) const {
  return catalogue_->changedTheHistoryVisibilityTo(senderName, ruleName);
}

std::string MatrixLocals::changedTheGuestAccessRules(std::string_view senderName) const {
  return catalogue_->changedTheGuestAccessRules(senderName);
}

std::string MatrixLocals::changedTheGuestAccessRulesTo(std::string_view senderName,
                                                       std::string_view ruleName) const {
  return catalogue_->changedTheGuestAccessRulesTo(senderName, ruleName);
}

std::string MatrixLocals::changedTheJoinRules(std::string_view senderName) const {
  return catalogue_->changedTheJoinRules(senderName);
}

// The rule is not checked against a list of known ones, so an unfamiliar value is passed to the
// catalogue as its raw text.
std::string MatrixLocals::changedTheJoinRulesTo(std::string_view senderName,
                                                std::string_view ruleName) const {
  return catalogue_->changedTheJoinRulesTo(senderName, ruleName);
}

std::string MatrixLocals::changedTheChatAvatar(std::string_view senderName) const {
  return catalogue_->changedTheChatAvatar(senderName);
}

// The new description is left out: for the same sender a long, short or empty one gives the same
// sentence. The unnamed parameter has to stay, or the method would no longer override the
// interface's.
std::string MatrixLocals::changedTheChatDescriptionTo(std::string_view senderName,
                                                      std::string_view /*description*/) const {
  return catalogue_->changedTheChatDescription(senderName);
}

// The new name is dropped too: sender "Alice" and chat name "Lunch" end in
// changedTheChatName("Alice").
std::string MatrixLocals::changedTheChatNameTo(std::string_view senderName,
                                               std::string_view /*chatName*/) const {
  return catalogue_->changedTheChatName(senderName);
}

std::string MatrixLocals::changedTheChatPermissions(std::string_view senderName) const {
  return catalogue_->changedTheChatPermissions(senderName);
}

std::string MatrixLocals::createdTheChat(std::string_view senderName) const {
  return catalogue_->createdTheChat(senderName);
}

std::string MatrixLocals::changedTheRoomInvitationLink(std::string_view senderName) const {
  return catalogue_->changedTheRoomInvitationLink(senderName);
}

std::string MatrixLocals::changedTheRoomAliases(std::string_view senderName) const {
  return catalogue_->changedTheRoomAliases(senderName);
}

// Uses another catalogue entry than removedBy below, so the two texts can be worded apart and must
// be edited apart.
std::string MatrixLocals::redactedAnEvent(std::string_view redactorName) const {
  return catalogue_->redactedAnEvent(redactorName);
}

// From here on targetName is the member the event is about, who in Matrix can be someone other
// than the sender, as when one user kicks another.
std::string MatrixLocals::changedTheProfileAvatar(std::string_view targetName) const {
  return catalogue_->changedTheProfileAvatar(targetName);
}

// Old name first, then the new one: a change from "Al" to "Alice" is passed as ("Al", "Alice").
std::string MatrixLocals::changedTheDisplaynameTo(std::string_view oldName,
                                                  std::string_view newName) const {
  return catalogue_->changedTheDisplaynameTo(oldName, newName);
}

std::string MatrixLocals::joinedTheChat(std::string_view targetName) const {
  return catalogue_->joinedTheChat(targetName);
}

std::string MatrixLocals::acceptedTheInvitation(std::string_view targetName) const {
  return catalogue_->acceptedTheInvitation(targetName);
}

std::string MatrixLocals::rejectedTheInvitation(std::string_view targetName) const {
  return catalogue_->rejectedTheInvitation(targetName);
}

// Only the target is named because the reader is the one who acted; hasWithdrawnTheInvitationFor
// is the form for somebody else acting and takes both names.
std::string MatrixLocals::youHaveWithdrawnTheInvitationFor(std::string_view targetName) const {
  return catalogue_->youHaveWithdrawnTheInvitationFor(targetName);
}

std::string MatrixLocals::hasWithdrawnTheInvitationFor(std::string_view senderName,
                                                       std::string_view targetName) const {
  return catalogue_->hasWithdrawnTheInvitationFor(senderName, targetName);
}

std::string MatrixLocals::userLeftTheChat(std::string_view targetName) const {
  return catalogue_->userLeftTheChat(targetName);
}

std::string MatrixLocals::youKicked(std::string_view targetName) const {
  return catalogue_->youKicked(targetName);
}

// The one who acts comes first: "Alice" removing "Bob" is kicked("Alice", "Bob"). invitedUser,
// bannedUser and unbannedUser keep this order.
std::string MatrixLocals::kicked(std::string_view senderName, std::string_view targetName) const {
  return catalogue_->kicked(senderName, targetName);
}

std::string MatrixLocals::youInvitedUser(std::string_view targetName) const {
  return catalogue_->youInvitedUser(targetName);
}

// Here the reader is the one invited and the name is the inviter's, the reverse of youInvitedUser,
// whose name is that of the invited person.
std::string MatrixLocals::youInvitedBy(std::string_view senderName) const {
  return catalogue_->youInvitedBy(senderName);
}

std::string MatrixLocals::invitedUser(std::string_view senderName,
                                      std::string_view targetName) const {
  return catalogue_->invitedUser(senderName, targetName);
}

std::string MatrixLocals::youBannedUser(std::string_view targetName) const {
  return catalogue_->youBannedUser(targetName);
}

std::string MatrixLocals::bannedUser(std::string_view senderName,
                                     std::string_view targetName) const {
  return catalogue_->bannedUser(senderName, targetName);
}

std::string MatrixLocals::youUnbannedUser(std::string_view targetName) const {
  return catalogue_->youUnbannedUser(targetName);
}

std::string MatrixLocals::unbannedUser(std::string_view senderName,
                                       std::string_view targetName) const {
  return catalogue_->unbannedUser(senderName, targetName);
}

// Knocking is a user's own request to be let into a room, so a single name is enough.
std::string MatrixLocals::hasKnocked(std::string_view targetName) const {
  return catalogue_->hasKnocked(targetName);
}

// No sender reaches this method, so the literal word "User" fills the catalogue's first argument
// in every language: type "m.custom" becomes userSentUnknownEvent("User", "m.custom").
std::string MatrixLocals::unknownEvent(std::string_view type) const {
  return catalogue_->userSentUnknownEvent("User", type);
}

// The catalogue entry is called redactedBy; it takes the name of whoever removed the message, not
// that of its author.
std::string MatrixLocals::removedBy(std::string_view redactorName) const {
  return catalogue_->redactedBy(redactorName);
}

}  // namespace tandrel::app
