/*
 * Tests how the desktop's language settings become a catalogue, in three steps that build on each
 * other. Single locale names are parsed, then the first usable one is chosen from a preference
 * list, and finally the whole lookup runs with the LANGUAGE variable set.
 */
#include "l10n/desktop_locale.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/async_test.hpp"

namespace tandrel::l10n {
namespace {

Locale locale(std::string language, std::optional<std::string> script = std::nullopt,
              std::optional<std::string> region = std::nullopt) {
  return Locale{std::move(language), std::move(script), std::move(region)};
}

// Encoding and modifier are dropped: "sr_RS@latin" gives language sr and region RS, and the
// modifier does not become a script. Names without a usable language, such as "C" or "1_2", give
// no locale.
TEST(DesktopLocaleTest, ReadsPosixLocaleNames) {
  const std::pair<const char*, std::optional<Locale>> cases[] = {
      {"de", locale("de")},
      {"de_DE.UTF-8", locale("de", {}, "DE")},
      {"sr_RS@latin", locale("sr", {}, "RS")},
      {"pt-BR", locale("pt", {}, "BR")},
      {"zh_Hant_TW", locale("zh", "Hant", "TW")},
      {"fil_PH.UTF-8@euro", locale("fil", {}, "PH")},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"", std::nullopt},
      {"1_2", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(parseLocaleName(name), expected) << name;
}

TEST(DesktopLocaleTest, TakesTheFirstPreferredLocaleWithACatalogueElseEnglish) {
  using Names = std::vector<std::string>;
  const std::pair<Names, Locale> cases[] = {
      // What g_get_language_names gives for LANG=de_AT.UTF-8.
      {{"de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "C"}, locale("de", {}, "AT")},
      // LANGUAGE=af:fr: Afrikaans has no catalogue, French has.
      {{"af", "fr", "C"}, locale("fr")},
      {{"pt_BR", "pt", "C"}, locale("pt", {}, "BR")},
      {{"iw_IL", "C"}, locale("iw", {}, "IL")},
      {{"af_ZA", "af", "C"}, locale("en")},
      {{"C"}, locale("en")},
      {{}, locale("en")},
  };
  for (const auto& [names, expected] : cases) {
    EXPECT_EQ(chooseLocale(names), expected) << ::testing::PrintToString(names);
  }
}

TEST(DesktopLocaleTest, CodeWithoutAViewGetsTheDesktopsCatalogue) {
  const char* before = g_getenv("LANGUAGE");
  // Copied because the pointer from g_getenv may become invalid once the variable is set again.
  const std::string saved = before ? before : "";
  // For "af:pt_BR" the first entry has no catalogue, so the second one decides; "af" alone falls
  // back to English.
  for (const auto& [language, tag] : std::vector<std::pair<std::string, std::string>>{
           {"de", "de"}, {"af:pt_BR", "pt_BR"}, {"af", "en"}}) {
    g_setenv("LANGUAGE", language.c_str(), TRUE);
    EXPECT_EQ(testing::runUntilComplete(lookupDesktopL10n())->canonicalLocale(), tag) << language;
  }
  // The environment is shared by the whole process, so it is put back for later tests. A variable
  // that was absent is removed again, since an empty one is not the same.
  if (before) {
    g_setenv("LANGUAGE", saved.c_str(), TRUE);
  } else {
    g_unsetenv("LANGUAGE");
  }
}

}  // namespace
}  // namespace tandrel::l10n
