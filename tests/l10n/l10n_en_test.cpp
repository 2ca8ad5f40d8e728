/*
 * Checks the English catalogue by calling its methods and comparing whole texts, so that a lost
 * blank, line break or emoji selector fails as surely as a wrong word. The tests go from constant
 * texts, through texts with values put in, to texts that depend on a count, and hand rows of
 * label, actual text and expected text to expectTexts. The last test asks the French and Polish
 * catalogues, which still answer in English but pick the plural form by their own language's rule.
 */
#include "l10n/l10n_en.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "l10n/l10n_languages.hpp"
#include "tests/support/text_cases.hpp"

namespace tandrel::l10n {
namespace {

using tandrel::testing::expectTexts;

TEST(L10nEnTest, ConstantTextsKeepTheirExactEdges) {
  const L10nEn en;
  // The constants are turned into std::string so that they fit the same kind of row as the texts
  // built from values, which the later tests pass without a conversion.
  expectTexts({
      {"trailing blank", std::string(en.yourGlobalUserIdIs()), "Your global user-ID is: "},
      {"arrow emoji with presentation selector", std::string(en.noChatsFoundHere()),
       "No chats found here yet. Start a new chat with someone by using the button below. "
       "\u2935\uFE0F"},
      {"two lines", std::string(en.commandHint_dm()),
       "Start a direct chat\nUse --no-encryption to disable encryption"},
      {"sentence-case key", std::string(en.noCurve25519KeyFound()), "No curve25519 key found"},
      {"lower case inside a sentence", std::string(en.isTyping()), "is typing"},
      {"short form", std::string(en.ok()), "Ok"},
      {"not the key's words", std::string(en.createNewSpace()), "New space"},
      {"C++ keyword key", std::string(en.delete_()), "Delete"},
      {"C++ keyword key", std::string(en.or_()), "Or"},
      {"product name", std::string(en.signUpGreeting()),
       "TandrelChat is decentralized! Select a server where you want to create your account "
       "and let's go!"},
  });
}

TEST(L10nEnTest, PlaceholdersTakeTheirValuesAsTheyAre) {
  const L10nEn en;
  // The lowest 64-bit integer has no positive counterpart, so code that negates a count before
  // printing its digits would overflow on this one value. The row using it expects all 19 digits
  // behind the minus sign.
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  expectTexts({
      {"count stays singular", en.sendImages(3), "Send 3 image"},
      {"count", en.seenCount(2), "2 Seen"},
      {"second parameter first", en.sentVoiceMessage("Anna", "01:05"),
       "\U0001F399\uFE0F 01:05 - Voice message from Anna"},
      {"empty value keeps both blanks", en.sentVoiceMessage("Anna", ""),
       "\U0001F399\uFE0F  - Voice message from Anna"},
      {"leading blank", en.synchronizingPleaseWaitCounter("42"), " Synchronizing\u2026 (42%)"},
      {"zero", en.downloadingFilesProgress(0), "Downloading\u2026 0%"},
      {"plain digits, minus sign", en.countChats(min), "-9223372036854775808 chats"},
      {"double quotes", en.redactedByBecause("Ben", "spam"), "Redacted by Ben because: \"spam\""},
      {"single quotes", en.changedTheDisplaynameTo("Anna", "Ann"),
       "Anna changed their displayname to: 'Ann'"},
      {"four lines", en.badServerLoginTypesException("a, b", "c"),
       "The homeserver supports the login types:\na, b\nBut this app supports only:\nc"},
      {"comma and blank", en.dateAndTimeOfDay("Monday", "14:05"), "Monday, 14:05"},
      {"any value: text", en.unknownPushRule(".m.rule.master"),
       "Unknown push rule '.m.rule.master'"},
      {"any value: integer", en.supposedMxid(42), "This should be 42"},
      // A value is never read as a placeholder of the text it goes into.
      {"no second substitution", en.userAndUserAreTyping("{username2}", "Ben"),
       "{username2} and Ben are typing\u2026"},
      {"no escaping", en.searchIn("<b>\\n"), "Search in chat \"<b>\\n\"..."},
  });
}

TEST(L10nEnTest, PluralsChooseOneOnlyForExactlyOne) {
  const L10nEn en;
  // The labels give the count passed in. The singular text decides for itself how to show the
  // number: a count of 1 gives "1 participant" but "One reply".
  expectTexts({
      {"0", en.countReplies(0), "0 replies"},
      {"1", en.countReplies(1), "One reply"},
      {"2", en.countReplies(2), "2 replies"},
      {"1", en.countParticipants(1), "1 participant"},
      {"1", en.forwardCountMessages(1), "Forward one message?"},
      {"3", en.forwardCountMessages(3), "Forward 3 messages?"},
      {"1", en.savedFilesCount(1), "One file saved"},
      {"7", en.countVotes(7), "7 votes"},
  });
}

TEST(L10nEnTest, UntranslatedCataloguesChooseEnglishFormsByTheirOwnRules) {
  // French counts 0 as "one"; Polish 22 is "few" and 5 "many", which English
  // texts lack, so both fall back to "other".
  const L10nFr fr;
  const L10nPl pl;
  // The French 0 reads "One reply" because the singular text spells its number out and has no
  // place for the count.
  expectTexts({
      {"fr 0", fr.countReplies(0), "One reply"},
      {"fr 2", fr.countReplies(2), "2 replies"},
      {"pl 1", pl.countReplies(1), "One reply"},
      {"pl 22", pl.countReplies(22), "22 replies"},
      {"pl 5", pl.countReplies(5), "5 replies"},
  });
}

}  // namespace
}  // namespace tandrel::l10n
