/*
 * Gives each listed language a catalogue type of its own without writing any text. The tag literal
 * becomes a template argument, so every alias is a distinct class, and its constructor passes the
 * tag as a string up the chain of bases to L10nEn. A variant names its language's alias as base,
 * so it must be declared after that alias and picks up whatever class later takes its place. Such
 * a class must keep a constructor that takes the tag and is reachable from derived classes.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "l10n/l10n_en.hpp"

namespace tandrel::l10n {

// Lets a string literal serve as a template argument, which a plain character pointer to it
// cannot. N is deduced from the literal, and equal tags give the same type.
template <std::size_t N>
struct LocaleTag {
  // Copies the terminator too: "pt_BR" gives N = 6. Left implicit so that a literal between the
  // angle brackets converts.
  constexpr LocaleTag(const char (&tag)[N]) { std::copy_n(tag, N, text); }
  // Has to stay public: a class with private members cannot be a template parameter's type.
  char text[N];
};

// A catalogue with no translations yet: it answers its base's texts (English,
// or its language's for a regional or script variant) under its own tag, so
// plurals already follow its language's rules. A translation replaces the
// alias by a class that overrides the texts it translates.
template <LocaleTag tag, class Base = L10nEn>
class UntranslatedL10n : public Base {
 public:
  UntranslatedL10n() : Base(std::string(tag.text)) {}

 protected:
  // Lets a variant pass its own tag through: L10nPtBr reaches L10nEn with "pt_BR", not "pt".
  explicit UntranslatedL10n(std::string canonicalLocale) : Base(std::move(canonicalLocale)) {}
};

using L10nAr = UntranslatedL10n<"ar">;
using L10nAz = UntranslatedL10n<"az">;
using L10nBe = UntranslatedL10n<"be">;
using L10nBn = UntranslatedL10n<"bn">;
using L10nBo = UntranslatedL10n<"bo">;
using L10nCa = UntranslatedL10n<"ca">;
using L10nCs = UntranslatedL10n<"cs">;
using L10nDa = UntranslatedL10n<"da">;
using L10nDe = UntranslatedL10n<"de">;
using L10nEl = UntranslatedL10n<"el">;
using L10nEo = UntranslatedL10n<"eo">;
using L10nEs = UntranslatedL10n<"es">;
using L10nEt = UntranslatedL10n<"et">;
using L10nEu = UntranslatedL10n<"eu">;
using L10nFa = UntranslatedL10n<"fa">;
using L10nFi = UntranslatedL10n<"fi">;
using L10nFil = UntranslatedL10n<"fil">;
using L10nFr = UntranslatedL10n<"fr">;
using L10nGa = UntranslatedL10n<"ga">;
using L10nGl = UntranslatedL10n<"gl">;
using L10nHe = UntranslatedL10n<"he">;
using L10nHi = UntranslatedL10n<"hi">;
using L10nHr = UntranslatedL10n<"hr">;
using L10nHu = UntranslatedL10n<"hu">;
using L10nIa = UntranslatedL10n<"ia">;
using L10nId = UntranslatedL10n<"id">;
using L10nIe = UntranslatedL10n<"ie">;
using L10nIt = UntranslatedL10n<"it">;
using L10nJa = UntranslatedL10n<"ja">;
using L10nKa = UntranslatedL10n<"ka">;
using L10nKab = UntranslatedL10n<"kab">;
using L10nKo = UntranslatedL10n<"ko">;
using L10nLa = UntranslatedL10n<"la">;
using L10nLt = UntranslatedL10n<"lt">;
using L10nLv = UntranslatedL10n<"lv">;
using L10nNb = UntranslatedL10n<"nb">;
using L10nNl = UntranslatedL10n<"nl">;
using L10nPl = UntranslatedL10n<"pl">;
using L10nPt = UntranslatedL10n<"pt">;
using L10nRo = UntranslatedL10n<"ro">;
using L10nRu = UntranslatedL10n<"ru">;
using L10nSk = UntranslatedL10n<"sk">;
using L10nSl = UntranslatedL10n<"sl">;
using L10nSq = UntranslatedL10n<"sq">;
using L10nSr = UntranslatedL10n<"sr">;
using L10nSv = UntranslatedL10n<"sv">;
using L10nTa = UntranslatedL10n<"ta">;
using L10nTe = UntranslatedL10n<"te">;
using L10nTh = UntranslatedL10n<"th">;
using L10nTr = UntranslatedL10n<"tr">;
using L10nUk = UntranslatedL10n<"uk">;
using L10nUz = UntranslatedL10n<"uz">;
using L10nVi = UntranslatedL10n<"vi">;
using L10nYue = UntranslatedL10n<"yue">;
using L10nZh = UntranslatedL10n<"zh">;
using L10nPtBr = UntranslatedL10n<"pt_BR", L10nPt>;
using L10nPtPt = UntranslatedL10n<"pt_PT", L10nPt>;
using L10nZhHant = UntranslatedL10n<"zh_Hant", L10nZh>;

}  // namespace tandrel::l10n
