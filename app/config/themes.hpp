#pragma once

// The app's look: the theme built from one seed colour, the colours of
// message bubbles, and the width thresholds of the layout modes. Plain C++;
// the theme builder view turns a theme into a style sheet.

#include <cstdint>
#include <optional>
#include <string>

#include "app/utils/color/color_scheme.hpp"
#include "app/utils/color_value.hpp"

namespace tandrel::app {

using color::Argb;
using color::Brightness;

// What the components of the app take from a theme.
struct Theme {
  Brightness brightness = Brightness::light;
  color::ColorScheme scheme;
  bool columnMode = false;

  Argb dividerColor = 0;
  Argb selectionColor = 0;
  Argb selectionHandleColor = 0;
  int inputCornerRadius = 9;
  int inputPadding = 12;
  Argb chipBackground = 0;
  int chipCornerRadius = 18;
  // Column mode: surface background and tint; otherwise the default colours.
  std::optional<Argb> appBarBackground;
  int appBarHeight = 56;
  int appBarActionsPadding = 0;
  Argb outlinedButtonColor = 0;
  int outlinedButtonCornerRadius = 9;
  Argb progressColor = 0;
  Argb refreshBackground = 0;
  Argb elevatedButtonBackground = 0;
  Argb elevatedButtonForeground = 0;
  int elevatedButtonPadding = 16;
  int elevatedButtonTextSize = 16;
  // Column mode: 570 wide with a close button; otherwise as wide as the window.
  std::optional<int> snackBarWidth;
  bool snackBarCloseButton = false;
};

struct QuorvelThemes {
  // Width in logical pixels of the window.
  static constexpr bool isColumnMode(double width) { return width > 840; }
  static constexpr bool isThreeColumnMode(double width) { return width > 1330; }

  // The theme for the brightness from `seed`, or without one from the
  // setting colorSchemeSeedInt.
  static Theme buildTheme(Brightness brightness, std::optional<Color> seed, bool columnMode);
  // The seed when none is given.
  static Color defaultSeed();

  // A GTK style sheet: every role as a named colour, and the component rules.
  static std::string styleSheet(const Theme& theme);
};

// The colours of message bubbles, derived from a theme.
struct BubbleColorTheme {
  static Argb bubbleColor(const Theme& theme);
  static Argb onBubbleColor(const Theme& theme);
  static Argb secondaryBubbleColor(const Theme& theme);
};

}  // namespace tandrel::app
