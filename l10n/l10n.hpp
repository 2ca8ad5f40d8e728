#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "l10n/l10n_messages.hpp"
#include "l10n/locale.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace Gtk {
class Widget;
}

namespace tandrel::l10n {

class L10n;
class L10nDelegate;

// A lookup for a locale that no catalogue serves.
class UnsupportedLocaleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new catalogue for `locale`, or a failure with UnsupportedLocaleError when
// no catalogue serves it. Deprecated language codes ("iw", "in", "mo") are
// read as their preferred ones; only "zh" with the script "Hant" and "pt" with
// the region "BR" or "PT" pick a variant, everything else goes by language.
async::Future<std::shared_ptr<const L10n>> lookupL10n(Locale locale);

// The message catalogue: one accessor per key (L10nMessages) and the tag of
// the locale it serves. Catalogues are immutable and may be shared freely.
class L10n : public L10nMessages {
 public:
  // The canonical tag used for plural selection: "en", "fil", "pt_BR", "zh_Hant".
  const std::string& canonicalLocale() const { return canonicalLocale_; }

  // The catalogue installed for the view that `widget` belongs to. A widget
  // with no catalogue installed above it is a programming error and aborts.
  static std::shared_ptr<const L10n> of(const Gtk::Widget& widget);

  // Installs `catalogue` for `root` and every widget inside it (the root view
  // does this for its locale); replaces a catalogue installed there before.
  static void install(Gtk::Widget& root, std::shared_ptr<const L10n> catalogue);

  // What the view's localisation asks for catalogues.
  static const L10nDelegate& delegate();

  // The locales with a catalogue, English first: the fallback when none of
  // the desktop's preferred locales matches.
  static const std::vector<Locale>& supportedLocales();

 protected:
  explicit L10n(std::string canonicalLocale) : canonicalLocale_(std::move(canonicalLocale)) {}

 private:
  std::string canonicalLocale_;
};

class L10nDelegate {
 public:
  // Whether the locale's language (deprecated codes replaced) has a
  // catalogue; the script and region codes are not looked at.
  bool isSupported(const Locale& locale) const;
  async::Future<std::shared_ptr<const L10n>> load(const Locale& locale) const {
    return lookupL10n(locale);
  }
  // Installed catalogues are never reloaded because the delegate changed.
  bool shouldReload(const L10nDelegate&) const { return false; }
};

}  // namespace tandrel::l10n
