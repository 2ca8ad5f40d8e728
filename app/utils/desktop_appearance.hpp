#pragma once

// The desktop's appearance settings as the settings portal on the session
// bus gives them: the accent colour and whether the user prefers dark. A
// desktop without the portal, or without the setting, gives none.

#include <functional>
#include <optional>

#include <gio/gio.h>

#include "app/utils/color_value.hpp"

namespace tandrel::app {

class DesktopAppearance {
 public:
  // Starts reading; `changed` runs after each value that arrives, the first
  // reads included. UI loop only.
  explicit DesktopAppearance(std::function<void()> changed);
  ~DesktopAppearance();
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;

  const std::optional<Color>& accentColor() const { return accentColor_; }
  bool prefersDark() const { return prefersDark_; }

  // "accent-color": three channels in 0..1; any channel outside means none.
  static std::optional<Color> accentFromValue(GVariant* value);
  // "color-scheme": 1 asks for dark, 0 (no preference) and 2 for light.
  static bool prefersDarkFromValue(GVariant* value);

 private:
  void read(const char* key);
  void apply(const char* key, GVariant* value);
  static void onReply(GObject* source, GAsyncResult* result, gpointer data);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data);

  // What the signal subscription points at: GLib may still deliver a signal
  // after unsubscribing, so it outlives this object until GLib lets go.
  struct Link {
    DesktopAppearance* self;
  };

  std::function<void()> changed_;
  Link* link_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  unsigned subscription_ = 0;
  std::optional<Color> accentColor_;
  bool prefersDark_ = false;
};

}  // namespace tandrel::app
