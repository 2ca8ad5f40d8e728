/*
 * Joins names the caller has already worked out with fixed English words, and turns room-setting
 * values into texts. A sentence method passes its pieces to concat and returns a new string, so
 * what comes back does not depend on the caller's buffers. The getLocalizedString overloads work
 * the other way round: they pick a method on the MatrixLocalizations they are given, so another
 * implementation changes what they return for the settings that have a text method. Voice messages
 * take one more step through voiceMessageDuration. No state is kept between calls, so the order of
 * calls does not matter.
 */
#include "matrix/src/utils/matrix_localizations.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace matrix {
namespace {

// Appends the pieces in the order given and returns a string that owns its bytes. The views need
// to stay valid only until the call returns, which lets callers mix literals, parameters and
// locals. An empty piece adds nothing, so an empty name leaves the fixed words standing alone:
// {"", " sent a file"} gives " sent a file", with its leading space.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (auto piece : pieces) text += piece;
  return text;
}

// Pads on the left and never cuts: 0 gives "00", 5 gives "05", 125 stays "125". It expects a value
// of zero or more, since the minus sign of -5 would count as a digit and stop the padding;
// voiceMessageDuration clamps first.
std::string twoDigits(std::int64_t value) {
  std::string digits = std::to_string(value);
  // The size test has to come before the subtraction, which is unsigned: for three digits 2 - 3
  // would wrap to a huge count and the insert would throw.
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return digits;
}

}  // namespace

// Clamps, then splits the length into whole minutes and leftover seconds. Both casts round towards
// zero, so a part of a second is dropped: 65,999 ms gives 1 minute and 65 seconds, shown as
// "01:05", and 999 ms gives "00:00".
std::string voiceMessageDuration(std::chrono::milliseconds duration) {
  // The length comes from the event's content: a negative one reads as none.
  duration = std::max(duration, std::chrono::milliseconds::zero());
  // The total of whole minutes, with no wrap at 60: 3,725,000 ms gives 62.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
  // Counts the seconds of the whole length, not those left after the minutes; the % 60 below
  // removes the minutes. For 3,725,000 ms this is 3725, and 3725 % 60 is 5.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  return twoDigits(minutes) + ":" + twoDigits(seconds % 60);
}

// Not virtual, so a call through a MatrixLocalizations reference lands here whichever
// implementation is behind it. A method of the same name in a derived class would only hide this
// one for callers that hold the derived type.
std::string MatrixLocalizations::startedAPoll(std::string_view senderName) const {
  return concat({senderName, " started a poll"});
}

// Hands out a reference, so callers must not delete it. It converts to const MatrixLocalizations&,
// the type the getLocalizedString overloads take.
const MatrixDefaultLocalizations& MatrixDefaultLocalizations::instance() {
  // Built on the first call, and the language makes that safe when several threads arrive
  // together. The const object needs no initialiser because the class has no data members; adding
  // one without a default value would stop this line compiling.
  static const MatrixDefaultLocalizations localizations;
  return localizations;
}

// An absent duration and a zero one read differently: absent gives "Alice: Voice message", zero or
// negative gives "Alice: 00:00 Voice message", and 65 s gives "Alice: 01:05 Voice message".
std::string MatrixDefaultLocalizations::voiceMessage(
    std::string_view senderName, std::optional<std::chrono::milliseconds> duration) const {
  // The space after the time belongs to this piece, so leaving the time out does not leave two
  // spaces in a row. The named local also keeps the characters alive while concat reads them
  // through a view.
  const std::string time = duration ? voiceMessageDuration(*duration) + " " : std::string();
  return concat({senderName, ": ", time, "Voice message"});
}

// "Empty chat" is also written out inside wasDirectChatDisplayName, which does not call this
// method; a change of wording here has to be made there too.
std::string MatrixDefaultLocalizations::emptyChat() const { return "Empty chat"; }

std::string MatrixDefaultLocalizations::unknownUser() const { return "Unknown user"; }

std::string MatrixDefaultLocalizations::pollHasBeenEnded() const { return "Poll has been ended"; }

std::string MatrixDefaultLocalizations::refreshingLastEvent() const {
  return "Refreshing last event...";
}

std::string MatrixDefaultLocalizations::channelCorruptedDecryptError() const {
  return "The secure channel has been corrupted";
}

std::string MatrixDefaultLocalizations::encryptionNotEnabled() const {
  return "Encryption not enabled";
}

std::string MatrixDefaultLocalizations::unknownEncryptionAlgorithm() const {
  return "Unknown encryption algorithm";
}

std::string MatrixDefaultLocalizations::noPermission() const { return "No permission"; }

// Reached from getLocalizedString for HistoryVisibility::invited. The capital suits a label on its
// own and stays when the text is used as a ruleName: "Alice changed the history visibility to From
// the invitation".
std::string MatrixDefaultLocalizations::fromTheInvitation() const { return "From the invitation"; }

std::string MatrixDefaultLocalizations::fromJoining() const { return "From joining"; }

// Belongs to HistoryVisibility::shared, while the similar "Visible for everyone" belongs to
// worldReadable. Swapping the two would tell people the wrong audience for a room's history.
std::string MatrixDefaultLocalizations::visibleForAllParticipants() const {
  return "Visible for all participants";
}

std::string MatrixDefaultLocalizations::visibleForEveryone() const {
  return "Visible for everyone";
}

std::string MatrixDefaultLocalizations::guestsCanJoin() const { return "Guests can join"; }

std::string MatrixDefaultLocalizations::guestsAreForbidden() const {
  return "Guests are forbidden";
}

std::string MatrixDefaultLocalizations::anyoneCanJoin() const { return "Anyone can join"; }

std::string MatrixDefaultLocalizations::invitedUsersOnly() const { return "Invited users only"; }

std::string MatrixDefaultLocalizations::roomHasBeenUpgraded() const {
  return "Room has been upgraded";
}

std::string MatrixDefaultLocalizations::youJoinedTheChat() const { return "You joined the chat"; }

std::string MatrixDefaultLocalizations::youAcceptedTheInvitation() const {
  return "You accepted the invitation";
}

// Not the same as you() put in front of the words of rejectedTheInvitation, which would read "You
// rejected the invitation". Building one from the other would change the text.
std::string MatrixDefaultLocalizations::youRejectedTheInvitation() const {
  return "You have rejected the invitation";
}

std::string MatrixDefaultLocalizations::you() const { return "You"; }

std::string MatrixDefaultLocalizations::cancelledSend() const { return "Sending cancelled"; }

// Takes the names as one finished string and adds no separators: "Alice, Bob" gives "Group with
// Alice, Bob". Empty names would leave "Group with " with its trailing space.
std::string MatrixDefaultLocalizations::groupWith(std::string_view names) const {
  return concat({"Group with ", names});
}

// The old name goes inside the brackets unchanged: "Alice" gives "Empty chat (was Alice)". An
// empty one would give "Empty chat (was )".
std::string MatrixDefaultLocalizations::wasDirectChatDisplayName(
    std::string_view oldDisplayName) const {
  return concat({"Empty chat (was ", oldDisplayName, ")"});
}

// A short label, "Invited by Bob", that does not say who was invited. The full sentence addressed
// to the local user is youInvitedBy.
std::string MatrixDefaultLocalizations::invitedBy(std::string_view senderName) const {
  return concat({"Invited by ", senderName});
}

// The key is copied byte for byte without quotes, so an emoji made of several UTF-8 bytes comes
// through whole.
std::string MatrixDefaultLocalizations::reactedWith(std::string_view senderName,
                                                    std::string_view reactionKey) const {
  return concat({senderName, " reacted with ", reactionKey});
}

// Names only the sender and the kind of content; a caption or file name has no way in through this
// signature, nor through the methods for the other kinds below.
std::string MatrixDefaultLocalizations::sentAPicture(std::string_view senderName) const {
  return concat({senderName, " sent a picture"});
}

std::string MatrixDefaultLocalizations::sentAFile(std::string_view senderName) const {
  return concat({senderName, " sent a file"});
}

std::string MatrixDefaultLocalizations::sentAnAudio(std::string_view senderName) const {
  return concat({senderName, " sent an audio"});
}

std::string MatrixDefaultLocalizations::sentAVideo(std::string_view senderName) const {
  return concat({senderName, " sent a video"});
}

std::string MatrixDefaultLocalizations::sharedTheLocation(std::string_view senderName) const {
  return concat({senderName, " shared the location"});
}

std::string MatrixDefaultLocalizations::sentASticker(std::string_view senderName) const {
  return concat({senderName, " sent a sticker"});
}

std::string MatrixDefaultLocalizations::requestedKeyVerification(
    std::string_view senderName) const {
  return concat({senderName, " requested key verification"});
}

std::string MatrixDefaultLocalizations::canceledKeyVerification(std::string_view senderName) const {
  return concat({senderName, " canceled key verification"});
}

std::string MatrixDefaultLocalizations::completedKeyVerification(
    std::string_view senderName) const {
  return concat({senderName, " completed key verification"});
}

std::string MatrixDefaultLocalizations::isReadyForKeyVerification(
    std::string_view senderName) const {
  return concat({senderName, " is ready for key verification"});
}

// Ends in "request", unlike the other verification texts, so these sentences cannot be made from
// one shared ending.
std::string MatrixDefaultLocalizations::acceptedKeyVerification(std::string_view senderName) const {
  return concat({senderName, " accepted key verification request"});
}

std::string MatrixDefaultLocalizations::startedKeyVerification(std::string_view senderName) const {
  return concat({senderName, " started key verification"});
}

std::string MatrixDefaultLocalizations::incomingCallFrom(std::string_view senderName) const {
  return concat({"Incoming call from ", senderName});
}

// The error text follows the colon untranslated and unshortened, so its language is whatever the
// caller passed in. An empty one leaves the sentence ending in ": ".
std::string MatrixDefaultLocalizations::couldNotDecryptMessage(std::string_view errorText) const {
  return concat({"Could not decrypt message: ", errorText});
}

std::string MatrixDefaultLocalizations::sentCallInformations(
    std::string_view /*senderName*/) const {
  return "sentCallInformations";
}

std::string MatrixDefaultLocalizations::startedACall(std::string_view /*senderName*/) const {
  return "startedACall";
}

std::string MatrixDefaultLocalizations::endedTheCall(std::string_view /*senderName*/) const {
  return "endedTheCall";
}

std::string MatrixDefaultLocalizations::answeredTheCall(std::string_view /*senderName*/) const {
  return "answeredTheCall";
}

std::string MatrixDefaultLocalizations::activatedEndToEndEncryption(
    std::string_view senderName) const {
  return concat({senderName, " activated end to end encryption"});
}

std::string MatrixDefaultLocalizations::changedTheHistoryVisibility(
    std::string_view senderName) const {
  return concat({senderName, " changed the history visibility"});
}

// Expects a finished setting name, such as the result of getLocalizedString: worldReadable gives
// "Alice changed the history visibility to Visible for everyone". An empty ruleName would end the
// sentence in "to ", while changedTheHistoryVisibility still reads whole without one.
std::string MatrixDefaultLocalizations::changedTheHistoryVisibilityTo(
    std::string_view senderName, std::string_view ruleName) const {
  return concat({senderName, " changed the history visibility to ", ruleName});
}

std::string MatrixDefaultLocalizations::changedTheGuestAccessRules(
    std::string_view senderName) const {
  return concat({senderName, " changed the guest access rules"});
}

std::string MatrixDefaultLocalizations::changedTheGuestAccessRulesTo(
    std::string_view senderName, std::string_view ruleName) const {
  return concat({senderName, " changed the guest access rules to ", ruleName});
}

std::string MatrixDefaultLocalizations::changedTheJoinRules(std::string_view senderName) const {
  return concat({senderName, " changed the join rules"});
}

// Join rules may arrive as plain member names: JoinRules::knock gives "Alice changed the join
// rules to knock".
std::string MatrixDefaultLocalizations::changedTheJoinRulesTo(std::string_view senderName,
                                                              std::string_view ruleName) const {
  return concat({senderName, " changed the join rules to ", ruleName});
}

std::string MatrixDefaultLocalizations::changedTheChatAvatar(std::string_view senderName) const {
  return concat({senderName, " changed the chat avatar"});
}

// The description is inserted in full, line breaks included, so a caller that needs a single short
// line has to trim it first.
std::string MatrixDefaultLocalizations::changedTheChatDescriptionTo(
    std::string_view senderName, std::string_view description) const {
  return concat({senderName, " changed the chat description to ", description});
}

std::string MatrixDefaultLocalizations::changedTheChatNameTo(std::string_view senderName,
                                                             std::string_view chatName) const {
  return concat({senderName, " changed the chat name to ", chatName});
}

std::string MatrixDefaultLocalizations::changedTheChatPermissions(
    std::string_view senderName) const {
  return concat({senderName, " changed the chat permissions"});
}

std::string MatrixDefaultLocalizations::createdTheChat(std::string_view senderName) const {
  return concat({senderName, " created the chat"});
}

std::string MatrixDefaultLocalizations::changedTheRoomInvitationLink(
    std::string_view senderName) const {
  return concat({senderName, " changed the room invitation link"});
}

std::string MatrixDefaultLocalizations::changedTheRoomAliases(std::string_view senderName) const {
  return concat({senderName, " changed the room aliases"});
}

std::string MatrixDefaultLocalizations::redactedAnEvent(std::string_view redactorName) const {
  return concat({redactorName, " redacted an event"});
}

std::string MatrixDefaultLocalizations::changedTheProfileAvatar(std::string_view targetName) const {
  return concat({targetName, " changed the profile avatar"});
}

// The person is named by the old name, as the new one is the news: "Al" and "Alice" give "Al
// changed the displayname to Alice".
std::string MatrixDefaultLocalizations::changedTheDisplaynameTo(std::string_view oldName,
                                                                std::string_view newName) const {
  return concat({oldName, " changed the displayname to ", newName});
}

std::string MatrixDefaultLocalizations::joinedTheChat(std::string_view targetName) const {
  return concat({targetName, " joined the chat"});
}

std::string MatrixDefaultLocalizations::acceptedTheInvitation(std::string_view targetName) const {
  return concat({targetName, " accepted the invitation"});
}

std::string MatrixDefaultLocalizations::rejectedTheInvitation(std::string_view targetName) const {
  return concat({targetName, " rejected the invitation"});
}

std::string MatrixDefaultLocalizations::youHaveWithdrawnTheInvitationFor(
    std::string_view targetName) const {
  return concat({"You have withdrawn the invitation for ", targetName});
}

// Both arguments have the same type, so swapping them still compiles and reports the wrong person
// as the one who acted. The order is the one who acts, then the one acted on, as in kicked,
// invitedUser, bannedUser and unbannedUser.
std::string MatrixDefaultLocalizations::hasWithdrawnTheInvitationFor(
    std::string_view senderName, std::string_view targetName) const {
  return concat({senderName, " has withdrawn the invitation for ", targetName});
}

std::string MatrixDefaultLocalizations::userLeftTheChat(std::string_view targetName) const {
  return concat({targetName, " left the chat"});
}

std::string MatrixDefaultLocalizations::youKicked(std::string_view targetName) const {
  return concat({"You kicked ", targetName});
}

std::string MatrixDefaultLocalizations::kicked(std::string_view senderName,
                                               std::string_view targetName) const {
  return concat({senderName, " kicked ", targetName});
}

// Here the local user does the inviting; in youInvitedBy, despite the similar name, the local user
// is the one invited.
std::string MatrixDefaultLocalizations::youInvitedUser(std::string_view targetName) const {
  return concat({"You invited ", targetName});
}

std::string MatrixDefaultLocalizations::youInvitedBy(std::string_view senderName) const {
  return concat({"You have been invited by ", senderName});
}

std::string MatrixDefaultLocalizations::invitedUser(std::string_view senderName,
                                                    std::string_view targetName) const {
  return concat({senderName, " has invited ", targetName});
}

std::string MatrixDefaultLocalizations::youBannedUser(std::string_view targetName) const {
  return concat({"You have banned ", targetName});
}

std::string MatrixDefaultLocalizations::bannedUser(std::string_view senderName,
                                                   std::string_view targetName) const {
  return concat({senderName, " banned ", targetName});
}

std::string MatrixDefaultLocalizations::youUnbannedUser(std::string_view targetName) const {
  return concat({"You unbanned ", targetName});
}

std::string MatrixDefaultLocalizations::unbannedUser(std::string_view senderName,
                                                     std::string_view targetName) const {
  return concat({senderName, " unbanned ", targetName});
}

std::string MatrixDefaultLocalizations::hasKnocked(std::string_view targetName) const {
  return concat({targetName, " has knocked"});
}

// Shows the type as given, with no lookup of a friendlier name: "m.custom" gives "Unknown event
// m.custom".
std::string MatrixDefaultLocalizations::unknownEvent(std::string_view type) const {
  return concat({"Unknown event ", type});
}

std::string MatrixDefaultLocalizations::removedBy(std::string_view redactorName) const {
  return concat({"Removed by ", redactorName});
}

// Chooses which text to ask for and leaves the words to i18n. The switch has no default, so
// compilers that warn about unhandled enum values can point here when a member is added.
std::string getLocalizedString(HistoryVisibility value, const MatrixLocalizations& i18n) {
  switch (value) {
    case HistoryVisibility::invited:
      return i18n.fromTheInvitation();
    case HistoryVisibility::joined:
      return i18n.fromJoining();
    case HistoryVisibility::shared:
      return i18n.visibleForAllParticipants();
    case HistoryVisibility::worldReadable:
      return i18n.visibleForEveryone();
  }
  // Reached only by a value outside the listed cases, for example one cast from a number. It gives
  // an empty string; without this line the function would run off its end, which is undefined
  // behaviour.
  return {};
}

std::string getLocalizedString(GuestAccess value, const MatrixLocalizations& i18n) {
  switch (value) {
    case GuestAccess::canJoin:
      return i18n.guestsCanJoin();
    case GuestAccess::forbidden:
      return i18n.guestsAreForbidden();
  }
  return {};
}

// Only public_ and invite ask i18n for a text. The other four return fixed words directly, so they
// read the same in every language.
std::string getLocalizedString(JoinRules value, const MatrixLocalizations& i18n) {
  switch (value) {
    case JoinRules::public_:
      return i18n.anyoneCanJoin();
    case JoinRules::invite:
      return i18n.invitedUsersOnly();
    case JoinRules::knock:
      return "knock";
    case JoinRules::private_:
      return "private";
    case JoinRules::restricted:
      return "restricted";
    case JoinRules::knockRestricted:
      return "knockRestricted";
  }
  return {};
}

}  // namespace matrix
