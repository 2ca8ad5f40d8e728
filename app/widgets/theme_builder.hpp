#pragma once

// The top of the root view: it holds the theme controller, builds the app
// frame once, and styles the whole app from the theme: mode and primary
// colour from the controller, brightness in system mode and the accent
// colour from the desktop, column mode from its own width.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtkmm/bin.h>
#include <gtkmm/cssprovider.h>

#include "app/config/themes.hpp"
#include "app/utils/desktop_appearance.hpp"
#include "app/widgets/theme_controller.hpp"

namespace tandrel::app {

class ThemeBuilder : public Gtk::Bin {
 public:
  // Gives the app frame, made with Gtk::make_managed, for the mode and
  // primary colour as they are when it is called.
  using Builder =
      std::function<Gtk::Widget*(ThemeBuilder& context, ThemeMode mode, std::optional<Color> primaryColor)>;

  explicit ThemeBuilder(Builder builder,
                        std::shared_ptr<ThemeController> controller = ThemeController::create());
  ~ThemeBuilder() override;

  // The controller of the theme builder above `widget`; none is a
  // programming error and aborts.
  static ThemeController& of(const Gtk::Widget& widget);
  // The theme builder above `widget`, or none.
  static ThemeBuilder* nearest(const Gtk::Widget& widget);

  ThemeController& controller() { return *controller_; }
  // The theme the app is styled with now.
  const Theme& theme() const { return theme_; }

 private:
  void restyle();
  Brightness brightness() const;

  std::shared_ptr<ThemeController> controller_;
  std::unique_ptr<DesktopAppearance> appearance_;
  Glib::RefPtr<Gtk::CssProvider> provider_;
  Theme theme_;
  std::string styleSheet_;
  bool columnMode_ = false;
  sigc::connection firstDraw_;
};

}  // namespace tandrel::app
