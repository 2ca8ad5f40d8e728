/*
 * Checks the values a theme is given for a brightness, an optional seed colour and a column flag.
 * The tests build themes through buildTheme, then compare fields either with fixed numbers or with
 * colours of the same theme's scheme, so they state which role a part takes and not which shade it
 * has. Bubble colours are worked out from a finished theme, and the last test turns finished
 * themes into style sheets and has GTK parse them.
 */
#include "app/config/themes.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

namespace tandrel::app {
namespace {

TEST(QuorvelThemesTest, LayoutModesSwitchAboveTheirThresholds) {
  struct Case {
    double width;
    bool column;
    bool threeColumn;
  };
  // The widths sit on both sides of each limit. 840 itself is still narrow while 840.5 is not, so
  // the comparison is strict and fractions are not rounded away. From 1331 on both modes hold
  // together: three columns do not switch column mode off.
  for (const Case& c : {Case{0, false, false}, Case{840, false, false}, Case{840.5, true, false},
                        Case{841, true, false}, Case{1330, true, false}, Case{1331, true, true}}) {
    EXPECT_EQ(QuorvelThemes::isColumnMode(c.width), c.column) << c.width;
    EXPECT_EQ(QuorvelThemes::isThreeColumnMode(c.width), c.threeColumn) << c.width;
  }
}

TEST(QuorvelThemesTest, WithoutSeedTheSettingsDefaultColourSeedsTheScheme) {
  for (auto brightness : {Brightness::light, Brightness::dark}) {
    const Theme theme = QuorvelThemes::buildTheme(brightness, std::nullopt, false);
    EXPECT_EQ(theme.scheme, color::rainbowScheme(0xFF5625BA, brightness));
    const Theme seeded = QuorvelThemes::buildTheme(brightness, Color::fromArgb(0xFF0B57D0), false);
    EXPECT_EQ(seeded.scheme, color::rainbowScheme(0xFF0B57D0, brightness));
  }
}

TEST(QuorvelThemesTest, ColumnModeWidensTheAppBarAndFloatsNarrowSnackBars) {
  const Theme wide = QuorvelThemes::buildTheme(Brightness::light, std::nullopt, true);
  EXPECT_EQ(wide.appBarHeight, 72);
  EXPECT_EQ(wide.appBarBackground, wide.scheme.surface);
  EXPECT_EQ(wide.appBarActionsPadding, 16);
  EXPECT_EQ(wide.snackBarWidth, 570);
  EXPECT_TRUE(wide.snackBarCloseButton);

  const Theme narrow = QuorvelThemes::buildTheme(Brightness::light, std::nullopt, false);
  EXPECT_EQ(narrow.appBarHeight, 56);
  EXPECT_EQ(narrow.appBarBackground, std::nullopt);
  EXPECT_EQ(narrow.snackBarWidth, std::nullopt);
  EXPECT_FALSE(narrow.snackBarCloseButton);
}

TEST(QuorvelThemesTest, DividersAndSelectionFollowTheBrightness) {
  const Theme light = QuorvelThemes::buildTheme(Brightness::light, std::nullopt, false);
  const Theme dark = QuorvelThemes::buildTheme(Brightness::dark, std::nullopt, false);
  EXPECT_EQ(light.dividerColor, light.scheme.surfaceContainer);
  EXPECT_EQ(dark.dividerColor, dark.scheme.surfaceContainerHighest);
  // The mask clears the alpha byte and 128 << 24 puts 0x80 there, about half opaque: 0xFF112233
  // would become 0x80112233. The shift binds tighter than the |, and the unsigned 128 keeps the
  // top bit out of a signed overflow.
  EXPECT_EQ(light.selectionColor, (light.scheme.onSurface & 0x00FFFFFFu) | 128u << 24);
}

TEST(BubbleColorThemeTest, OwnBubblesUseContainersOnlyInTheDark) {
  const Theme light = QuorvelThemes::buildTheme(Brightness::light, std::nullopt, false);
  const Theme dark = QuorvelThemes::buildTheme(Brightness::dark, std::nullopt, false);
  EXPECT_EQ(BubbleColorTheme::bubbleColor(light), light.scheme.primary);
  EXPECT_EQ(BubbleColorTheme::onBubbleColor(light), light.scheme.onPrimary);
  EXPECT_EQ(BubbleColorTheme::bubbleColor(dark), dark.scheme.primaryContainer);
  EXPECT_EQ(BubbleColorTheme::onBubbleColor(dark), dark.scheme.onPrimaryContainer);
}

TEST(BubbleColorThemeTest, SecondaryBubbleKeepsHueAndLightnessAtHalfSaturation) {
  for (auto brightness : {Brightness::light, Brightness::dark}) {
    const Theme theme = QuorvelThemes::buildTheme(brightness, Color::fromArgb(0xFFE53935), false);
    // The starting colour depends on the brightness, tertiary in light and its container in dark,
    // as own bubbles switch from primary to its container.
    const Argb base =
        brightness == Brightness::light ? theme.scheme.tertiary : theme.scheme.tertiaryContainer;
    const HslColor before = HslColor::fromColor(Color::fromArgb(base));
    const HslColor after =
        HslColor::fromColor(Color::fromArgb(BubbleColorTheme::secondaryBubbleColor(theme)));
    // Within what 8-bit channels can hold.
    EXPECT_NEAR(after.saturation, 0.5, 0.02);
    EXPECT_NEAR(after.hue, before.hue, 2.0);
    EXPECT_NEAR(after.lightness, before.lightness, 0.01);
  }
}

TEST(QuorvelThemesTest, StyleSheetParsesForEveryBrightnessAndLayout) {
  for (auto brightness : {Brightness::light, Brightness::dark}) {
    for (bool column : {false, true}) {
      const std::string css =
          QuorvelThemes::styleSheet(QuorvelThemes::buildTheme(brightness, std::nullopt, column));
      GtkCssProvider* provider = gtk_css_provider_new();
      GError* error = nullptr;
      // A length of -1 tells GTK that the text ends at its null byte. On failure the call fills
      // the error, which the test owns and frees after the message has been printed.
      const bool loaded = gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error);
      EXPECT_TRUE(loaded) << (error ? error->message : "") << "\n" << css;
      if (error) g_error_free(error);
      g_object_unref(provider);
    }
  }
}

}  // namespace
}  // namespace tandrel::app
