/*
 * Joins a locale's codes in fixed order, with no underscore for absent ones.
 */
#include "l10n/locale.hpp"

namespace tandrel::l10n {

std::string Locale::toString() const {
  std::string text = languageCode;
  if (scriptCode) text += "_" + *scriptCode;
  if (countryCode) text += "_" + *countryCode;
  return text;
}

}  // namespace tandrel::l10n
