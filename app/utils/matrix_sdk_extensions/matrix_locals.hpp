/*
 * Lets the room model, which asks for its texts through matrix::MatrixLocalizations, speak with
 * the app's l10n catalogue. A catalogue goes in through the constructor, the object is then used
 * as the interface, and its calls arrive by virtual dispatch and are answered from that catalogue.
 * The methods are either fixed texts without arguments or sentences built around names and values,
 * and both kinds return strings of their own. The catalogue pointer is the only state and no
 * method replaces it, so showing another language takes another object.
 */
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "l10n/l10n.hpp"
#include "matrix/src/utils/matrix_localizations.hpp"

namespace tandrel::app {

// The room model's texts in the app's wording and the user's language: each
// text maps to one catalogue text, with the room model's arguments passed on
// (a few changed or dropped). Immutable; made on the spot over the catalogue
// of the view that shows the texts.
class MatrixLocals : public matrix::MatrixLocalizations {
 public:
  // The pointer must not be null: catalogue() and nearly all the text methods dereference it
  // without a check. It is taken by value and moved, so handing over a temporary adds no reference
  // count. explicit keeps a bare catalogue pointer from silently becoming a MatrixLocals.
  explicit MatrixLocals(std::shared_ptr<const l10n::L10n> catalogue)
      : catalogue_(std::move(catalogue)) {}

  // Gives access to catalogue texts that the interface has no method for. The reference is good
  // only while this object or another owner keeps the catalogue alive, so it must not outlast a
  // temporary MatrixLocals that is the sole owner.
  const l10n::L10n& catalogue() const { return *catalogue_; }

  // The texts without arguments run down to cancelledSend. With override, a signature that no
  // longer matches the interface is a build error instead of a method that is never called.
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
  // The "you" forms are methods of their own and test nothing, so the caller must already know
  // that the event concerns the reader.
  std::string youJoinedTheChat() const override;
  std::string youAcceptedTheInvitation() const override;
  std::string youRejectedTheInvitation() const override;
  std::string you() const override;
  std::string cancelledSend() const override;

  // std::nullopt stands for an unknown length and leaves the duration in the sentence empty; a
  // length of zero counts as known.
  std::string voiceMessage(std::string_view senderName,
                           std::optional<std::chrono::milliseconds> duration) const override;
  // From here on the arguments are views that need to live only until the call returns, because
  // the returned string does not refer to them.
  std::string groupWith(std::string_view names) const override;
  std::string wasDirectChatDisplayName(std::string_view oldDisplayName) const override;
  // Returns the name alone, so a caller that needs a full sentence about the invitation has to use
  // youInvitedBy or invitedUser.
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
  // ruleName enters the sentence as given, here and in the two other methods that take one, so it
  // should be readable text and not a raw Matrix value.
  std::string changedTheHistoryVisibilityTo(std::string_view senderName,
                                            std::string_view ruleName) const override;
  std::string changedTheGuestAccessRules(std::string_view senderName) const override;
  std::string changedTheGuestAccessRulesTo(std::string_view senderName,
                                           std::string_view ruleName) const override;
  std::string changedTheJoinRules(std::string_view senderName) const override;
  std::string changedTheJoinRulesTo(std::string_view senderName,
                                    std::string_view ruleName) const override;
  std::string changedTheChatAvatar(std::string_view senderName) const override;
  // The description is accepted because the interface passes it, but the result depends on
  // senderName alone. The same holds for chatName in the next method.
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
  std::string changedTheDisplaynameTo(std::string_view oldName,
                                      std::string_view newName) const override;
  std::string joinedTheChat(std::string_view targetName) const override;
  std::string acceptedTheInvitation(std::string_view targetName) const override;
  std::string rejectedTheInvitation(std::string_view targetName) const override;
  std::string youHaveWithdrawnTheInvitationFor(std::string_view targetName) const override;
  // Sender before target, as in the other membership methods with two names; the compiler cannot
  // notice a swap.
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
  // Receives the event's type only, so the sentence cannot say who sent it.
  std::string unknownEvent(std::string_view type) const override;
  std::string removedBy(std::string_view redactorName) const override;

 private:
  // Shared and const, so several adapters can use one catalogue, which lives as long as the last
  // of them. Copying a MatrixLocals copies this pointer and not the texts.
  std::shared_ptr<const l10n::L10n> catalogue_;
};

}  // namespace tandrel::app
