/*
 * Checks how a locale leads to a catalogue: lookupL10n picks one by language, then by script or
 * region for a few variants, and throws UnsupportedLocaleError when the language is not served.
 * The lookup is asynchronous, so the tests drive it with runUntilComplete before they look at the
 * result. L10n::delegate() is asked about the same locales, which keeps its isSupported answer in
 * step with what the lookup really does.
 */
#include "l10n/l10n.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "l10n/l10n_languages.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::l10n {
namespace {

using testing::runUntilComplete;

// Builds a locale from its language alone or with a script and region. Passing {} for the script
// leaves it unset, as in locale("en", {}, "US"), which is not the same as an empty script text.
Locale locale(std::string language, std::optional<std::string> script = std::nullopt,
              std::optional<std::string> region = std::nullopt) {
  return Locale{std::move(language), std::move(script), std::move(region)};
}

struct LookupCase {
  Locale locale;
  // The exact class expected. A std::type_index is used because std::type_info itself cannot be
  // copied into a table row.
  std::type_index catalogue;
  std::string tag;
};

TEST(LookupL10nTest, PicksTheCatalogueByLanguageScriptAndRegion) {
  const LookupCase cases[] = {
      {locale("en", {}, "US"), typeid(L10nEn), "en"},
      {locale("en", {}, "GB"), typeid(L10nEn), "en"},
      {locale("en"), typeid(L10nEn), "en"},
      // Deprecated language codes read as their preferred ones.
      {locale("iw", {}, "IL"), typeid(L10nHe), "he"},
      {locale("in", {}, "ID"), typeid(L10nId), "id"},
      {locale("mo"), typeid(L10nRo), "ro"},
      // Only the script Hant picks traditional Chinese; a region never does.
      {locale("zh", "Hant"), typeid(L10nZhHant), "zh_Hant"},
      {locale("zh", "Hant", "TW"), typeid(L10nZhHant), "zh_Hant"},
      {locale("zh", {}, "TW"), typeid(L10nZh), "zh"},
      {locale("zh", {}, "HK"), typeid(L10nZh), "zh"},
      {locale("zh", "Hans", "CN"), typeid(L10nZh), "zh"},
      {locale("zh", "hant"), typeid(L10nZh), "zh"},
      // Only the regions BR and PT pick a Portuguese variant.
      {locale("pt", {}, "BR"), typeid(L10nPtBr), "pt_BR"},
      {locale("pt", {}, "PT"), typeid(L10nPtPt), "pt_PT"},
      {locale("pt"), typeid(L10nPt), "pt"},
      {locale("pt", {}, "AO"), typeid(L10nPt), "pt"},
      {locale("pt", "Latn", "BR"), typeid(L10nPtBr), "pt_BR"},
      // Any other region or script falls back to the language.
      {locale("de", {}, "AT"), typeid(L10nDe), "de"},
      {locale("fil", {}, "PH"), typeid(L10nFil), "fil"},
      {locale("yue", "Hant", "HK"), typeid(L10nYue), "yue"},
      {locale("sr", "Latn"), typeid(L10nSr), "sr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.toString());
    auto catalogue = runUntilComplete(lookupL10n(c.locale));
    ASSERT_NE(catalogue, nullptr);
    // typeid on a reference to a polymorphic object gives its dynamic type. Comparing that type,
    // and not casting, tells L10nPtBr from its base L10nPt: a cast to the base would succeed for
    // both.
    const L10n& made = *catalogue;
    EXPECT_EQ(std::type_index(typeid(made)), c.catalogue);
    EXPECT_EQ(catalogue->canonicalLocale(), c.tag);
    EXPECT_TRUE(L10n::delegate().isSupported(c.locale));
  }
}

TEST(LookupL10nTest, FailsForLocalesNoCatalogueServes) {
  // ji and jw are deprecated too, but their preferred values are not served;
  // codes are compared exactly as written.
  const Locale cases[] = {locale("ji"),           locale("jw"),           locale("und"),
                          locale("EN", {}, "US"), locale("af", {}, "ZA"), locale("")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toString());
    // The call sits inside the macro together with the wait, so the error counts whether it is
    // thrown at once or on completion.
    EXPECT_THROW(runUntilComplete(lookupL10n(c)), UnsupportedLocaleError);
    EXPECT_FALSE(L10n::delegate().isSupported(c));
  }
}

TEST(LookupL10nTest, TheFailureNamesTheLocaleAsWritten) {
  try {
    runUntilComplete(lookupL10n(locale("af", {}, "ZA")));
    // Reached only when the lookup did not throw. FAIL() ends the test here, so a lookup that
    // succeeds cannot slip past the catch block unnoticed.
    FAIL() << "af_ZA has no catalogue";
  } catch (const UnsupportedLocaleError& e) {
    EXPECT_EQ(std::string(e.what()),
              "L10n.delegate failed to load unsupported locale \"af_ZA\". This is likely an issue "
              "with the localizations generation tool. Please report this problem with a "
              "reproducible sample and the configuration of the tool that generated the "
              "catalogue.");
  }
}

TEST(LookupL10nTest, EachLookupMakesItsOwnCatalogue) {
  auto first = runUntilComplete(lookupL10n(locale("de")));
  auto second = runUntilComplete(lookupL10n(locale("de")));
  // Both shared pointers are still held at this point, so two different addresses do mean two
  // objects and not one address used twice.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->cancel(), second->cancel());
}

TEST(LookupL10nTest, UntranslatedCataloguesAnswerTheirBasesTexts) {
  auto english = runUntilComplete(lookupL10n(locale("en")));
  auto brazil = runUntilComplete(lookupL10n(locale("pt", {}, "BR")));
  auto chinese = runUntilComplete(lookupL10n(locale("zh", "Hant")));
  // A variant is a catalogue of its language, which answers English until
  // it is translated.
  EXPECT_NE(dynamic_cast<const L10nPt*>(brazil.get()), nullptr);
  EXPECT_NE(dynamic_cast<const L10nZh*>(chinese.get()), nullptr);
  // The Brazilian and traditional Chinese catalogues go through a constant text, a plural and a
  // text with two values, so each kind of text is seen to reach the English words.
  for (const auto& catalogue : {brazil, chinese}) {
    EXPECT_EQ(catalogue->cancel(), english->cancel());
    EXPECT_EQ(catalogue->countReplies(1), "One reply");
    EXPECT_EQ(catalogue->senderHasInvitedYouToTheChat("Anna", "Lunch"),
              "Anna has invited you to the chat 'Lunch'.");
  }
}

TEST(L10nDelegateTest, ServesTheSupportedLocalesAndNeverReloads) {
  const auto& supported = L10n::supportedLocales();
  // Pins the length of the list, so adding or dropping a supported locale means changing this
  // number too.
  ASSERT_EQ(supported.size(), 59u);
  EXPECT_EQ(supported.front(), locale("en"));
  for (const auto& entry : supported) {
    SCOPED_TRACE(entry.toString());
    EXPECT_TRUE(L10n::delegate().isSupported(entry));
    auto catalogue = runUntilComplete(L10n::delegate().load(entry));
    // Comparing tags shows that each listed locale has a catalogue of its own. If pt_BR were
    // served by the plain Portuguese one, the tag would be "pt" and this would fail.
    EXPECT_EQ(catalogue->canonicalLocale(), entry.toString());
  }
  // The script and region are not looked at.
  EXPECT_TRUE(L10n::delegate().isSupported(locale("pt", "Cyrl", "AO")));
  EXPECT_FALSE(L10n::delegate().shouldReload(L10n::delegate()));
}

}  // namespace
}  // namespace tandrel::l10n
