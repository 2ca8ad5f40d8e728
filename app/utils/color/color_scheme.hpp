#pragma once

// The colour roles of a Material 3 dynamic scheme, generated from one seed
// colour with the "rainbow" variant at standard contrast.

#include <array>
#include <string_view>

#include "app/utils/color/cam16.hpp"

namespace tandrel::app::color {

enum class Brightness { light, dark };

struct ColorScheme {
  Brightness brightness = Brightness::light;
  Argb primary = 0, onPrimary = 0, primaryContainer = 0, onPrimaryContainer = 0;
  Argb secondary = 0, onSecondary = 0, secondaryContainer = 0, onSecondaryContainer = 0;
  Argb tertiary = 0, onTertiary = 0, tertiaryContainer = 0, onTertiaryContainer = 0;
  Argb error = 0, onError = 0, errorContainer = 0, onErrorContainer = 0;
  Argb surface = 0, onSurface = 0, surfaceVariant = 0, onSurfaceVariant = 0;
  Argb surfaceDim = 0, surfaceBright = 0;
  Argb surfaceContainerLowest = 0, surfaceContainerLow = 0, surfaceContainer = 0;
  Argb surfaceContainerHigh = 0, surfaceContainerHighest = 0;
  Argb outline = 0, outlineVariant = 0, shadow = 0, scrim = 0;
  Argb inverseSurface = 0, inverseOnSurface = 0, inversePrimary = 0, surfaceTint = 0;

  bool operator==(const ColorScheme&) const = default;

  // Every role with its name, for tables and style sheets.
  struct Role {
    std::string_view name;
    Argb ColorScheme::*member;
  };
  static const std::array<Role, 35>& roles();
};

ColorScheme rainbowScheme(Argb seed, Brightness brightness);

}  // namespace tandrel::app::color
