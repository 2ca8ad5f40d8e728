#pragma once

#include <optional>
#include <string>

namespace tandrel::l10n {

// A locale as the desktop gives it: a language code with optional script
// and region codes, used exactly as written (case-sensitive).
struct Locale {
  std::string languageCode;
  std::optional<std::string> scriptCode;
  std::optional<std::string> countryCode;

  // The codes joined by "_": "af_ZA", "zh_Hant_TW".
  std::string toString() const;

  bool operator==(const Locale&) const = default;
};

}  // namespace tandrel::l10n
