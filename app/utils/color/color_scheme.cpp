/*
 * Builds a whole colour scheme from one seed colour. rainbowScheme takes the hue of the seed,
 * makes six tonal palettes, and walks kTones, which gives each role its palette and its tone for
 * light and dark; the colour is stored through a pointer to the member. ColorScheme::roles lists
 * the same members with their names, for code that goes through the roles without naming each
 * field. The two tables are not linked, so a new role needs an entry in both.
 */
#include "app/utils/color/color_scheme.hpp"

#include "app/utils/color/hct.hpp"
#include "app/utils/color/tonal_palette.hpp"

namespace tandrel::app::color {
namespace {

// The values serve as indexes into the palettes array of rainbowScheme, so the order here and the
// order there must match. Swapping two entries on one side would still compile and give roles the
// wrong colours.
enum class Palette { primary, secondary, tertiary, neutral, neutralVariant, error };

// One row of the table below. The member pointer names the field to fill, and light and dark are
// the tones asked of the palette for each brightness. The primary role, for example, takes tone 40
// in a light scheme and tone 80 in a dark one.
struct RoleTone {
  Argb ColorScheme::*member;
  Palette palette;
  double light;
  double dark;
};

// Standard contrast: at these tones every pair the scheme promises already
// meets its contrast, so no tone is moved.
constexpr RoleTone kTones[] = {
    {&ColorScheme::primary, Palette::primary, 40, 80},
    {&ColorScheme::onPrimary, Palette::primary, 100, 20},
    {&ColorScheme::primaryContainer, Palette::primary, 90, 30},
    {&ColorScheme::onPrimaryContainer, Palette::primary, 30, 90},
    {&ColorScheme::secondary, Palette::secondary, 40, 80},
    {&ColorScheme::onSecondary, Palette::secondary, 100, 20},
    {&ColorScheme::secondaryContainer, Palette::secondary, 90, 30},
    {&ColorScheme::onSecondaryContainer, Palette::secondary, 30, 90},
    {&ColorScheme::tertiary, Palette::tertiary, 40, 80},
    {&ColorScheme::onTertiary, Palette::tertiary, 100, 20},
    {&ColorScheme::tertiaryContainer, Palette::tertiary, 90, 30},
    {&ColorScheme::onTertiaryContainer, Palette::tertiary, 30, 90},
    {&ColorScheme::error, Palette::error, 40, 80},
    {&ColorScheme::onError, Palette::error, 100, 20},
    {&ColorScheme::errorContainer, Palette::error, 90, 30},
    {&ColorScheme::onErrorContainer, Palette::error, 30, 90},
    {&ColorScheme::surface, Palette::neutral, 98, 6},
    {&ColorScheme::onSurface, Palette::neutral, 10, 90},
    {&ColorScheme::surfaceVariant, Palette::neutralVariant, 90, 30},
    {&ColorScheme::onSurfaceVariant, Palette::neutralVariant, 30, 80},
    {&ColorScheme::surfaceDim, Palette::neutral, 87, 6},
    {&ColorScheme::surfaceBright, Palette::neutral, 98, 24},
    {&ColorScheme::surfaceContainerLowest, Palette::neutral, 100, 4},
    {&ColorScheme::surfaceContainerLow, Palette::neutral, 96, 10},
    {&ColorScheme::surfaceContainer, Palette::neutral, 94, 12},
    {&ColorScheme::surfaceContainerHigh, Palette::neutral, 92, 17},
    {&ColorScheme::surfaceContainerHighest, Palette::neutral, 90, 22},
    {&ColorScheme::outline, Palette::neutralVariant, 50, 60},
    {&ColorScheme::outlineVariant, Palette::neutralVariant, 80, 30},
    {&ColorScheme::shadow, Palette::neutral, 0, 0},
    {&ColorScheme::scrim, Palette::neutral, 0, 0},
    {&ColorScheme::inverseSurface, Palette::neutral, 20, 90},
    {&ColorScheme::inverseOnSurface, Palette::neutral, 95, 20},
    {&ColorScheme::inversePrimary, Palette::primary, 80, 40},
    {&ColorScheme::surfaceTint, Palette::primary, 40, 80},
};

}  // namespace

// The table is built on the first call and lives until the program ends, so the reference may be
// kept. The size is part of the return type: a thirty-sixth entry does not compile until the
// number is raised here and in the header, while one entry too few would compile and leave a
// value-initialised role at the end.
const std::array<ColorScheme::Role, 35>& ColorScheme::roles() {
  static const std::array<Role, 35> all{{
      {"primary", &ColorScheme::primary},
      {"onPrimary", &ColorScheme::onPrimary},
      {"primaryContainer", &ColorScheme::primaryContainer},
      {"onPrimaryContainer", &ColorScheme::onPrimaryContainer},
      {"secondary", &ColorScheme::secondary},
      {"onSecondary", &ColorScheme::onSecondary},
      {"secondaryContainer", &ColorScheme::secondaryContainer},
      {"onSecondaryContainer", &ColorScheme::onSecondaryContainer},
      {"tertiary", &ColorScheme::tertiary},
      {"onTertiary", &ColorScheme::onTertiary},
      {"tertiaryContainer", &ColorScheme::tertiaryContainer},
      {"onTertiaryContainer", &ColorScheme::onTertiaryContainer},
      {"error", &ColorScheme::error},
      {"onError", &ColorScheme::onError},
      {"errorContainer", &ColorScheme::errorContainer},
      {"onErrorContainer", &ColorScheme::onErrorContainer},
      {"surface", &ColorScheme::surface},
      {"onSurface", &ColorScheme::onSurface},
      {"surfaceVariant", &ColorScheme::surfaceVariant},
      {"onSurfaceVariant", &ColorScheme::onSurfaceVariant},
      {"surfaceDim", &ColorScheme::surfaceDim},
      {"surfaceBright", &ColorScheme::surfaceBright},
      {"surfaceContainerLowest", &ColorScheme::surfaceContainerLowest},
      {"surfaceContainerLow", &ColorScheme::surfaceContainerLow},
      {"surfaceContainer", &ColorScheme::surfaceContainer},
      {"surfaceContainerHigh", &ColorScheme::surfaceContainerHigh},
      {"surfaceContainerHighest", &ColorScheme::surfaceContainerHighest},
      {"outline", &ColorScheme::outline},
      {"outlineVariant", &ColorScheme::outlineVariant},
      {"shadow", &ColorScheme::shadow},
      {"scrim", &ColorScheme::scrim},
      {"inverseSurface", &ColorScheme::inverseSurface},
      {"inverseOnSurface", &ColorScheme::inverseOnSurface},
      {"inversePrimary", &ColorScheme::inversePrimary},
      {"surfaceTint", &ColorScheme::surfaceTint},
  }};
  return all;
}

ColorScheme rainbowScheme(Argb seed, Brightness brightness) {
  const Hct source = Hct::fromArgb(seed);
  // Nothing else of the seed is used, so seeds with the same hue give the same scheme. The
  // tertiary hue is turned by 60 degrees and wrapped: 330 gives 390 and then 30. The error palette
  // has its own fixed hue and does not follow the seed.
  const double hue = source.hue();
  // The variant keeps the seed's hue and fixes the chromas; its neutrals are grey.
  const TonalPalette palettes[] = {
      TonalPalette(hue, 48.0),                            // primary
      TonalPalette(hue, 16.0),                            // secondary
      TonalPalette(sanitizeDegrees(hue + 60.0), 24.0),    // tertiary
      TonalPalette(hue, 0.0),                             // neutral
      TonalPalette(hue, 0.0),                             // neutral variant
      TonalPalette(25.0, 84.0),                           // error
  };
  // The loop below fills the colours, so a role missing from kTones would keep whatever value
  // ColorScheme starts with.
  ColorScheme scheme;
  scheme.brightness = brightness;
  const bool dark = brightness == Brightness::dark;
  for (const RoleTone& role : kTones) {
    // The dot binds tighter than the member-pointer operator, so role.member is read first and
    // then applied to scheme. In a dark scheme onPrimary becomes palettes[0].tone(20), in a light
    // one palettes[0].tone(100).
    scheme.*role.member =
        palettes[static_cast<int>(role.palette)].tone(dark ? role.dark : role.light);
  }
  return scheme;
}

}  // namespace tandrel::app::color
