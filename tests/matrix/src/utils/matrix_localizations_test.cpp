/*
 * Checks the built-in English texts: the length shown for voice messages, sentences put together
 * from names, and the labels of room settings. The settings start as protocol strings, are turned
 * into enum values and then into text, so both steps are covered together.
 */
#include "matrix/src/utils/matrix_localizations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace matrix {
namespace {

using namespace std::chrono_literals;

// Returns the interface type, so the tests call the texts the way other languages would be called.
const MatrixLocalizations& english() { return MatrixDefaultLocalizations::instance(); }

TEST(MatrixLocalizationsTest, VoiceMessageShowsMinutesAndSecondsBeforeItsWords) {
  EXPECT_EQ(english().voiceMessage("Anna", 65s), "Anna: 01:05 Voice message");
  EXPECT_EQ(english().voiceMessage("Anna", 75min + 30s), "Anna: 75:30 Voice message");
  // An unknown length drops the time and its space but keeps the sender.
  EXPECT_EQ(english().voiceMessage("Anna", std::nullopt), "Anna: Voice message");
  // Only whole seconds count; hours stay in the minutes.
  EXPECT_EQ(voiceMessageDuration(59'999ms), "00:59");
  // 3725 / 60 is 62 with 5 seconds left. Two digits are a minimum width and not a limit, as the
  // next but one line shows: 100 hours are 6000 minutes.
  EXPECT_EQ(voiceMessageDuration(3725s), "62:05");
  EXPECT_EQ(voiceMessageDuration(0ms), "00:00");
  EXPECT_EQ(voiceMessageDuration(100h), "6000:00");
  // Negative lengths are shown as zero, without a minus sign.
  EXPECT_EQ(voiceMessageDuration(-65s), "00:00");
}

TEST(MatrixLocalizationsTest, EnglishDefaultsAreThePlainConcatenations) {
  const auto& en = english();
  // The text produced comes first and the expected one second. The full stop after "No permission"
  // is added by the caller here and is not part of the translated text.
  const std::pair<std::string, std::string> cases[] = {
      {en.groupWith("Anna, Ben"), "Group with Anna, Ben"},
      {en.wasDirectChatDisplayName("Anna"), "Empty chat (was Anna)"},
      {en.invitedBy("Anna"), "Invited by Anna"},
      {en.changedTheChatNameTo("Anna", "Lunch"), "Anna changed the chat name to Lunch"},
      {en.changedTheDisplaynameTo("Anna", "Ann"), "Anna changed the displayname to Ann"},
      {en.invitedUser("Anna", "Ben"), "Anna has invited Ben"},
      {en.acceptedKeyVerification("Anna"), "Anna accepted key verification request"},
      {en.couldNotDecryptMessage(en.noPermission() + "."),
       "Could not decrypt message: No permission."},
      {en.startedAPoll("Anna"), "Anna started a poll"},
      // The call texts are their own names, whoever called.
      {en.startedACall("Anna"), "startedACall"},
      {en.answeredTheCall("Anna"), "answeredTheCall"},
      {en.unknownEvent("m.custom"), "Unknown event m.custom"},
      {en.removedBy("Ben"), "Removed by Ben"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(MatrixLocalizationsTest, SettingNamesFromTheirWireStrings) {
  const auto& en = english();
  // value() throws when a protocol string is unknown, so a broken mapping fails the test before
  // any text is compared.
  const std::pair<std::string, std::string> cases[] = {
      {getLocalizedString(fromWire<HistoryVisibility>("invited").value(), en),
       "From the invitation"},
      {getLocalizedString(fromWire<HistoryVisibility>("joined").value(), en), "From joining"},
      {getLocalizedString(fromWire<HistoryVisibility>("shared").value(), en),
       "Visible for all participants"},
      {getLocalizedString(fromWire<HistoryVisibility>("world_readable").value(), en),
       "Visible for everyone"},
      {getLocalizedString(fromWire<GuestAccess>("can_join").value(), en), "Guests can join"},
      {getLocalizedString(fromWire<GuestAccess>("forbidden").value(), en), "Guests are forbidden"},
      {getLocalizedString(fromWire<JoinRules>("public").value(), en), "Anyone can join"},
      {getLocalizedString(fromWire<JoinRules>("invite").value(), en), "Invited users only"},
      // The other join rules are never translated: their member names.
      {getLocalizedString(fromWire<JoinRules>("knock").value(), en), "knock"},
      {getLocalizedString(fromWire<JoinRules>("private").value(), en), "private"},
      {getLocalizedString(fromWire<JoinRules>("restricted").value(), en), "restricted"},
      {getLocalizedString(fromWire<JoinRules>("knock_restricted").value(), en), "knockRestricted"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
  // The text shown for a join rule is its member name, which can differ from the protocol string:
  // "knock_restricted" is accepted and shown as "knockRestricted", but that form is not read back.
  EXPECT_FALSE(fromWire<JoinRules>("knockRestricted").has_value());
  EXPECT_FALSE(fromWire<HistoryVisibility>("worldReadable").has_value());
  // The member has a trailing underscore because "public" is a C++ keyword; it must not reach the
  // wire.
  EXPECT_EQ(wire(JoinRules::public_), "public");
}

}  // namespace
}  // namespace matrix
