#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string_view>

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// The application "net.vemko.tandrelchat", not unique: every launch is its
// own process with its own window.
MyApplication* my_application_new();

namespace tandrel::launcher {

enum class ScreenKind { none, x11, other };

struct TitleBarChoice {
  bool headerBar;       // a header bar with a close button, else a plain title
  bool declineCsdInEnv; // set GTK_CSD to "0" in the process environment
  bool operator==(const TitleBarChoice&) const = default;
};

// Whether the window gets a header bar, from the GTK_CSD variable (nothing
// when unset), the kind of screen and, on X11, the window manager's name
// (nothing when it cannot be read). A header bar only suits GNOME Shell on
// X11 and the other (Wayland) screens; there the user's GTK_CSD other than
// "1" declines it.
TitleBarChoice chooseTitleBar(std::optional<std::string_view> gtkCsd, ScreenKind screen,
                              std::optional<std::string_view> windowManagerName);

}  // namespace tandrel::launcher
