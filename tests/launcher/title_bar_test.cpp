/*
 * Checks chooseTitleBar, which picks a header bar or a plain title from the GTK_CSD value, the
 * kind of screen and the window manager's name, and says whether the variable must be declined in
 * the environment. One test crosses 7 desktops with 4 values, 28 choices in all, and works out the
 * expected answer by rule; the other states single answers outright.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/my_application.hpp"

namespace tandrel::launcher {
namespace {

struct Desktop {
  std::string label;
  ScreenKind screen;
  std::optional<std::string_view> windowManager;
};

TEST(TitleBarTest, HeaderBarRuleOverCsdVariableAndWindowManager) {
  const std::vector<Desktop> desktops = {
      {"GNOME Shell on X11", ScreenKind::x11, "GNOME Shell"},
      {"another X11 window manager", ScreenKind::x11, "Openbox"},
      {"a name close to GNOME Shell", ScreenKind::x11, "GNOME Shell "},
      {"X11, name unreadable (GDK says unknown)", ScreenKind::x11, "unknown"},
      {"X11, no name at all", ScreenKind::x11, std::nullopt},
      {"Wayland", ScreenKind::other, std::nullopt},
      {"no screen", ScreenKind::none, std::nullopt},
  };
  // Unset and "1" allow a header bar; any other text declines it, for which "0" and "yes" stand
  // here.
  const std::vector<std::optional<std::string_view>> csdValues = {std::nullopt, "1", "0", "yes"};

  for (const auto& desktop : desktops) {
    // An empty optional is unequal to any text, so X11 without a window manager name also forces
    // the plain title. The comparison is exact: "GNOME Shell " with its trailing blank counts as
    // another window manager.
    const bool forcesPlainTitle = desktop.screen == ScreenKind::x11 && desktop.windowManager != "GNOME Shell";
    for (const auto& csd : csdValues) {
      SCOPED_TRACE(desktop.label + ", GTK_CSD=" + (csd ? std::string(*csd) : "(unset)"));
      const auto choice = chooseTitleBar(csd, desktop.screen, desktop.windowManager);
      if (forcesPlainTitle) {
        EXPECT_EQ(choice, (TitleBarChoice{.headerBar = false, .declineCsdInEnv = true}));
      } else {
        const bool declined = csd && *csd != "1";
        EXPECT_EQ(choice, (TitleBarChoice{.headerBar = !declined, .declineCsdInEnv = false}));
      }
    }
  }
}

TEST(TitleBarTest, SpotChecks) {
  EXPECT_TRUE(chooseTitleBar(std::nullopt, ScreenKind::other, std::nullopt).headerBar);
  EXPECT_FALSE(chooseTitleBar("0", ScreenKind::other, std::nullopt).headerBar);
  EXPECT_TRUE(chooseTitleBar("1", ScreenKind::x11, "GNOME Shell").headerBar);
  EXPECT_FALSE(chooseTitleBar("0", ScreenKind::x11, "GNOME Shell").headerBar);
  // Another window manager turns a requested "1" into "0".
  EXPECT_EQ(chooseTitleBar("1", ScreenKind::x11, "Openbox"),
            (TitleBarChoice{.headerBar = false, .declineCsdInEnv = true}));
}

}  // namespace
}  // namespace tandrel::launcher
