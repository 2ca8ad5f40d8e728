/*
 * Picks a locale by parsing the desktop's language names in order of preference and taking the
 * first whose language has a catalogue. Names that do not parse are passed over, and the first
 * supported locale stands in when none matches.
 */
#include "l10n/desktop_locale.hpp"

#include <glib.h>

namespace tandrel::l10n {
namespace {

bool isLetters(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!g_ascii_isalpha(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<Locale> parseLocaleName(std::string_view name) {
  // language[_territory][.codeset][@modifier]; the codeset and modifier say
  // nothing about which catalogue serves it.
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX") return std::nullopt;
  std::vector<std::string_view> parts;
  // Splits at either separator: "pt-BR" gives "pt" and "BR". A doubled separator leaves an empty
  // part, which counts towards the limit of three but sets no code.
  while (!name.empty()) {
    const auto end = name.find_first_of("_-");
    parts.push_back(name.substr(0, end));
    name = end == std::string_view::npos ? std::string_view() : name.substr(end + 1);
  }
  if (parts.empty() || parts.size() > 3 || parts[0].size() < 2 || parts[0].size() > 8 || !isLetters(parts[0])) {
    return std::nullopt;
  }
  Locale locale{std::string(parts[0]), std::nullopt, std::nullopt};
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // A four-letter subtag is a script ("zh_Hant_TW"), anything else a region.
    if (parts[i].size() == 4 && isLetters(parts[i]) && i == 1) {
      locale.scriptCode = std::string(parts[i]);
    } else if (!parts[i].empty()) {
      locale.countryCode = std::string(parts[i]);
    }
  }
  return locale;
}

Locale chooseLocale(const std::vector<std::string>& languageNames) {
  for (const auto& name : languageNames) {
    // The parsed locale is returned whole, not the matching entry of the supported list: "de_AT"
    // matches by "de" and keeps its region "AT".
    if (auto locale = parseLocaleName(name); locale && L10n::delegate().isSupported(*locale)) return *locale;
  }
  return L10n::supportedLocales().front();
}

Locale desktopLocale() {
  std::vector<std::string> names;
  // The array is null-terminated and belongs to GLib, so the names are copied and nothing is
  // freed.
  for (const gchar* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
  return chooseLocale(names);
}

async::Future<std::shared_ptr<const L10n>> lookupDesktopL10n() { return lookupL10n(desktopLocale()); }

}  // namespace tandrel::l10n
