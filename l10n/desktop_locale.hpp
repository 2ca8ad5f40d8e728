#pragma once

// The locale the app shows: the first of the desktop's preferred locales that
// has a catalogue, English when none has. The root view installs its
// catalogue at start; code without a view asks for the same one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "l10n/l10n.hpp"

namespace tandrel::l10n {

// A POSIX locale name ("de_DE.UTF-8", "sr_RS@latin", "pt-BR") as a locale;
// none for "C", "POSIX" and names that are no locale.
std::optional<Locale> parseLocaleName(std::string_view name);

// The first of `languageNames` (most preferred first, as g_get_language_names
// gives them) whose language has a catalogue; English when none has.
Locale chooseLocale(const std::vector<std::string>& languageNames);

// chooseLocale of the desktop's preferred locales, as they are now.
Locale desktopLocale();

// A new catalogue of desktopLocale(); never fails.
async::Future<std::shared_ptr<const L10n>> lookupDesktopL10n();

}  // namespace tandrel::l10n
