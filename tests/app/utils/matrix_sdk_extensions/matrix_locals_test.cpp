/*
 * Checks the texts MatrixLocals gives the room model by comparing finished sentences with the
 * expected wording. Both tests build a MatrixLocals over a catalogue, call it with fixed names and
 * values, and hand expectTexts one table of label, actual and expected text. The first uses the
 * English catalogue; the second swaps in one with altered words, to see which texts are taken from
 * it.
 */
#include "app/utils/matrix_sdk_extensions/matrix_locals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "l10n/l10n_en.hpp"
#include "tests/support/text_cases.hpp"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

using tandrel::testing::expectTexts;

// Minutes never roll over into hours: 65 s gives 01:05, and 3725 s is 62 * 60 + 5, so 62:05. For a
// missing key the noPermission phrase inside the error text is replaced by the catalogue's
// noKeyForThisMessage, and the full stop after it survives. A setting without a translation, such
// as restricted, comes out as its plain name.
TEST(MatrixLocalsTest, GivesTheCataloguesWordingOfTheRoomModelsTexts) {
  const MatrixLocals locals(std::make_shared<l10n::L10nEn>());
  // Calling through the base interface shows that the overrides are reached, not just same-named
  // methods of MatrixLocals.
  const matrix::MatrixLocalizations& i18n = locals;
  expectTexts({
      {"unknown event", i18n.unknownEvent("m.custom"), "User sent a m.custom event"},
      {"voice message", i18n.voiceMessage("Anna", 65'000ms),
       "\U0001F399\uFE0F 01:05 - Voice message from Anna"},
      {"hours stay in the minutes", i18n.voiceMessage("Anna", 3725s),
       "\U0001F399\uFE0F 62:05 - Voice message from Anna"},
      {"no duration keeps both blanks", i18n.voiceMessage("Anna", std::nullopt),
       "\U0001F399\uFE0F  - Voice message from Anna"},
      {"missing key", i18n.couldNotDecryptMessage(i18n.noPermission() + "."),
       "Could not decrypt message: " + std::string(locals.catalogue().noKeyForThisMessage()) + "."},
      {"new name dropped", i18n.changedTheChatNameTo("Anna", "Lunch"),
       "Anna changed the chat name"},
      {"new topic dropped", i18n.changedTheChatDescriptionTo("Anna", "Food"),
       "Anna changed the chat description"},
      {"invitation named by the inviter alone", i18n.invitedBy("Anna"), "Anna"},
      {"poll start stays the room model's", i18n.startedAPoll("Anna"), "Anna started a poll"},
      {"call with the caller", i18n.startedACall("Anna"), "Anna started a call"},
      {"redacted message", i18n.removedBy("Ben"), "Redacted by Ben"},
      {"redaction event", i18n.redactedAnEvent("Ben"), "Ben redacted an event"},
      {"display name change", i18n.changedTheDisplaynameTo("Anna", "Ann"),
       "Anna changed their displayname to: 'Ann'"},
      {"you invited", i18n.youInvitedUser("Ben"), "\U0001F4E9 You invited Ben"},
      {"invited", i18n.invitedUser("Anna", "Ben"), "\U0001F4E9 Anna invited Ben"},
      {"join rule", i18n.changedTheJoinRulesTo("Anna", "knock"),
       "Anna changed the join rules to: knock"},
      {"refreshing", i18n.refreshingLastEvent(), "Loading\u2026 Please wait."},
      {"setting name", matrix::getLocalizedString(matrix::HistoryVisibility::worldReadable, i18n),
       "Visible for everyone"},
      {"untranslated setting name", matrix::getLocalizedString(matrix::JoinRules::restricted, i18n),
       "restricted"},
  });
}

// A catalogue whose word for a user differs from English shows which texts
// take the catalogue's word and which keep a fixed one.
class OtherUserWord : public l10n::L10nEn {
 public:
  std::string_view user() const override { return "Nutzer"; }
  std::string_view sendCanceled() const override { return "Abgebrochen"; }
};

// The fixed "User sent a" must stay English here although user() now answers "Nutzer"; a text
// built from the wrong source fails only with such a catalogue.
TEST(MatrixLocalsTest, AnswersFromTheCatalogueItWasGiven) {
  const MatrixLocals locals(std::make_shared<OtherUserWord>());
  expectTexts({
      {"member without id", locals.unknownUser(), "Nutzer"},
      {"cancelled send", locals.cancelledSend(), "Abgebrochen"},
      {"unknown event keeps the English word", locals.unknownEvent("m.custom"),
       "User sent a m.custom event"},
  });
}

}  // namespace
}  // namespace tandrel::app
