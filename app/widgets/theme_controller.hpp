#pragma once

// The state of the theme builder: the theme mode and primary colour the user
// chose, kept in the preferences store, and the system accent colour that
// stands in while no colour is chosen. No GTK here.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <sigc++/signal.h>

#include "app/utils/color_value.hpp"
#include "app/utils/preferences_store.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

enum class ThemeMode { system, light, dark };

std::string_view name(ThemeMode mode);
// The mode whose name is exactly `text`.
std::optional<ThemeMode> themeModeFromName(std::string_view text);

class ThemeController : public std::enable_shared_from_this<ThemeController> {
 public:
  static constexpr std::string_view kThemeModeKey = "theme_mode";
  static constexpr std::string_view kPrimaryColorKey = "primary_color";

  using ObtainStore = std::function<async::Future<std::shared_ptr<PreferencesStore>>()>;

  // Without `obtainStore`, the app's settings store.
  static std::shared_ptr<ThemeController> create(ObtainStore obtainStore = {});

  // Reads the stored mode and colour, once; the view runs it after its first
  // frame, so until then the mode is system and no colour is stored.
  async::Future<void> load();

  // Unset reads as system.
  ThemeMode themeMode() const { return themeMode_.value_or(ThemeMode::system); }
  const std::optional<Color>& storedPrimaryColor() const { return primaryColor_; }
  // The stored colour; else the primary of the system accent's light
  // scheme; else none.
  std::optional<Color> primaryColor() const;

  // The desktop's accent colour, or none when it offers none.
  void setSystemAccentColor(std::optional<Color> accent);

  // Each writes first, then changes the value and rebuilds; a failed write
  // changes nothing.
  async::Future<void> setThemeMode(ThemeMode mode);
  // None removes the stored colour.
  async::Future<void> setPrimaryColor(std::optional<Color> color);

  // Emitted whenever what the theme is built from may have changed.
  sigc::signal<void()>& signal_changed() { return changed_; }

  explicit ThemeController(ObtainStore obtainStore);

 private:
  async::Future<std::shared_ptr<PreferencesStore>> store();
  static async::Future<void> runLoad(std::shared_ptr<ThemeController> self);
  static async::Future<void> runSetThemeMode(std::shared_ptr<ThemeController> self, ThemeMode mode);
  static async::Future<void> runSetPrimaryColor(std::shared_ptr<ThemeController> self,
                                                std::optional<Color> color);

  ObtainStore obtainStore_;
  std::shared_ptr<PreferencesStore> store_;
  std::optional<async::SharedFuture<void>> loading_;
  std::optional<ThemeMode> themeMode_;
  std::optional<Color> primaryColor_;
  std::optional<Color> accentPrimary_;
  sigc::signal<void()> changed_;
};

}  // namespace tandrel::app
