/*
 * Maps a locale to one of the compiled-in message catalogues and attaches catalogues to widgets. A
 * lookup replaces a deprecated language code, tries the Chinese and Portuguese variants, and
 * otherwise goes by language alone through a table that the support check reads too. Installing
 * stores a shared pointer as object data on a widget, and finding one walks up the widget context
 * to the nearest widget that carries it.
 */
#include "l10n/l10n.hpp"

#include <glib-object.h>
#include <glib.h>
#include <gtkmm/widget.h>

#include <span>
#include <string_view>
#include <utility>

#include "engine/view_context.hpp"
#include "l10n/l10n_languages.hpp"

namespace tandrel::l10n {
namespace {

using Factory = std::shared_ptr<const L10n> (*)();

// Gives every catalogue class the same plain function type, so the language table can hold them as
// pointers. Each call builds a new object; nothing is cached.
template <class Catalogue>
std::shared_ptr<const L10n> make() {
  return std::make_shared<const Catalogue>();
}

// Deprecated language subtags of the IANA registry with their preferred values.
constexpr std::pair<std::string_view, std::string_view> kDeprecatedLanguages[] = {
    {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"},
    {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"},
    {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"},
    {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"},
    {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"}, {"kgh", "kml"},
    {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"}, {"kxe", "tvd"},
    {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
    {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"},
    {"oun", "vaj"}, {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"},
    {"pry", "prt"}, {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"},
    {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"},
    {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"}, {"xia", "acn"}, {"xkh", "waw"},
    {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"},
};

constexpr std::pair<std::string_view, std::string_view> kDeprecatedRegions[] = {
    {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
};

// Keyed by preferred codes: "he" is listed and "iw" is not, so a code has to go through preferred
// before it is looked up here. The variants for "zh" and "pt" are absent because factoryFor
// chooses them before it reaches this table.
constexpr std::pair<std::string_view, Factory> kLanguages[] = {
    {"ar", make<L10nAr>}, {"az", make<L10nAz>},   {"be", make<L10nBe>},   {"bn", make<L10nBn>},
    {"bo", make<L10nBo>}, {"ca", make<L10nCa>},   {"cs", make<L10nCs>},   {"da", make<L10nDa>},
    {"de", make<L10nDe>}, {"el", make<L10nEl>},   {"en", make<L10nEn>},   {"eo", make<L10nEo>},
    {"es", make<L10nEs>}, {"et", make<L10nEt>},   {"eu", make<L10nEu>},   {"fa", make<L10nFa>},
    {"fi", make<L10nFi>}, {"fil", make<L10nFil>}, {"fr", make<L10nFr>},   {"ga", make<L10nGa>},
    {"gl", make<L10nGl>}, {"he", make<L10nHe>},   {"hi", make<L10nHi>},   {"hr", make<L10nHr>},
    {"hu", make<L10nHu>}, {"ia", make<L10nIa>},   {"id", make<L10nId>},   {"ie", make<L10nIe>},
    {"it", make<L10nIt>}, {"ja", make<L10nJa>},   {"ka", make<L10nKa>},   {"kab", make<L10nKab>},
    {"ko", make<L10nKo>}, {"la", make<L10nLa>},   {"lt", make<L10nLt>},   {"lv", make<L10nLv>},
    {"nb", make<L10nNb>}, {"nl", make<L10nNl>},   {"pl", make<L10nPl>},   {"pt", make<L10nPt>},
    {"ro", make<L10nRo>}, {"ru", make<L10nRu>},   {"sk", make<L10nSk>},   {"sl", make<L10nSl>},
    {"sq", make<L10nSq>}, {"sr", make<L10nSr>},   {"sv", make<L10nSv>},   {"ta", make<L10nTa>},
    {"te", make<L10nTe>}, {"th", make<L10nTh>},   {"tr", make<L10nTr>},   {"uk", make<L10nUk>},
    {"uz", make<L10nUz>}, {"vi", make<L10nVi>},   {"yue", make<L10nYue>}, {"zh", make<L10nZh>},
};

// Replaces a code once, without looking the replacement up again, and returns an unlisted code
// unchanged. The result views either the static table or the caller's own text, so it must not
// outlive the string behind `code`.
std::string_view preferred(std::string_view code,
                           std::span<const std::pair<std::string_view, std::string_view>> table) {
  for (const auto& [deprecated, replacement] : table) {
    if (code == deprecated) return replacement;
  }
  return code;
}

// Compares whole codes exactly, so "fi" does not match "fil" and "DE" does not match "de". An
// unlisted language gives null, which callers take to mean unsupported.
Factory languageFactory(std::string_view language) {
  for (const auto& [code, factory] : kLanguages) {
    if (code == language) return factory;
  }
  return nullptr;
}

// The variants are tried first and the plain language catches the rest. "iw" becomes "he" and gets
// that catalogue; "pt" with region "AO" matches neither variant and gets plain "pt"; "zh" with
// region "TW" but no script gets plain "zh".
Factory factoryFor(const Locale& locale) {
  const std::string_view language = preferred(locale.languageCode, kDeprecatedLanguages);
  // An empty optional compares unequal to any text, so a locale without a script needs no separate
  // test.
  if (language == "zh" && locale.scriptCode == "Hant") return make<L10nZhHant>;
  if (language == "pt" && locale.countryCode) {
    const std::string_view region = preferred(*locale.countryCode, kDeprecatedRegions);
    if (region == "BR") return make<L10nPtBr>;
    if (region == "PT") return make<L10nPtPt>;
  }
  return languageFactory(language);
}

// Object data holds one raw pointer, so the shared pointer is boxed on the heap; deleting the box
// gives up its share of the catalogue.
struct Installed {
  std::shared_ptr<const L10n> catalogue;
};

// The key shared by install and of: both have to use this quark to meet at the same data.
GQuark installedQuark() {
  static const GQuark quark = g_quark_from_static_string("tandrel-l10n-catalogue");
  return quark;
}

}  // namespace

async::Future<std::shared_ptr<const L10n>> lookupL10n(Locale locale) {
  // Every catalogue is compiled in, so its unit is always loaded and the
  // future completes at once.
  if (Factory factory = factoryFor(locale)) {
    return async::Future<std::shared_ptr<const L10n>>::value(factory());
  }
  return async::Future<std::shared_ptr<const L10n>>::error(UnsupportedLocaleError(
      "L10n.delegate failed to load unsupported locale \"" + locale.toString() +
      "\". This is likely an issue with the localizations generation tool. Please report "
      "this problem with a reproducible sample and the configuration of the tool that "
      "generated the catalogue."));
}

// Agrees with lookupL10n: variants arise only for "zh" and "pt", which are both in the language
// table, so a locale accepted here also finds a factory there.
bool L10nDelegate::isSupported(const Locale& locale) const {
  return languageFactory(preferred(locale.languageCode, kDeprecatedLanguages)) != nullptr;
}

const L10nDelegate& L10n::delegate() {
  static const L10nDelegate instance;
  return instance;
}

// Kept separately from kLanguages, which isSupported reads, so a new language has to be entered in
// both. Here the variants have entries of their own, next to their plain language.
const std::vector<Locale>& L10n::supportedLocales() {
  const auto lang = [](const char* code) { return Locale{code, std::nullopt, std::nullopt}; };
  // clang-format off
  static const std::vector<Locale> locales{
      lang("en"), lang("ar"), lang("az"), lang("be"), lang("bn"), lang("bo"), lang("ca"),
      lang("cs"), lang("da"), lang("de"), lang("el"), lang("eo"), lang("es"), lang("et"),
      lang("eu"), lang("fa"), lang("fi"), lang("fil"), lang("fr"), lang("ga"), lang("gl"),
      lang("he"), lang("hi"), lang("hr"), lang("hu"), lang("ia"), lang("id"), lang("ie"),
      lang("it"), lang("ja"), lang("ka"), lang("kab"), lang("ko"), lang("la"), lang("lt"),
      lang("lv"), lang("nb"), lang("nl"), lang("pl"), lang("pt"), Locale{"pt", std::nullopt, "BR"},
      Locale{"pt", std::nullopt, "PT"}, lang("ro"), lang("ru"), lang("sk"), lang("sl"), lang("sq"),
      lang("sr"), lang("sv"), lang("ta"), lang("te"), lang("th"), lang("tr"), lang("uk"),
      lang("uz"), lang("vi"), lang("yue"), lang("zh"), Locale{"zh", "Hant", std::nullopt}};
  // clang-format on
  return locales;
}

// The search begins at `widget` itself, so a catalogue installed on it or on a nearer ancestor
// wins over one further up.
std::shared_ptr<const L10n> L10n::of(const Gtk::Widget& widget) {
  // Through dialogs to the widget they were opened from, and from a page not
  // yet placed to the widget it was made for.
  if (auto* installed = engine::findInContext<Installed>(widget, [](GtkWidget* at) {
        return static_cast<Installed*>(g_object_get_qdata(G_OBJECT(at), installedQuark()));
      })) {
    // Returns a share of the catalogue, so the caller's copy stays valid if a later install
    // replaces it or the widget goes away.
    return installed->catalogue;
  }
  // g_error logs and then aborts the process, so no return value is needed after it.
  g_error("L10n::of: no catalogue is installed above this widget");
}

void L10n::install(Gtk::Widget& root, std::shared_ptr<const L10n> catalogue) {
  // GObject calls the deleter when another catalogue is installed on the same widget and when the
  // widget is finalised. Only the box is freed then; the catalogue itself lives on while others
  // still share it.
  g_object_set_qdata_full(G_OBJECT(root.gobj()), installedQuark(),
                          new Installed{std::move(catalogue)},
                          [](gpointer data) { delete static_cast<Installed*>(data); });
}

}  // namespace tandrel::l10n
