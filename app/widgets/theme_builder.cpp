/*
 * Turns the controller's mode and colour, the desktop's appearance and the widget's own width into
 * one style sheet for the whole screen. Each of these sources leads to restyle, which builds the
 * theme afresh and loads the sheet only if its text changed. Widgets below find the builder
 * through a pointer stored on its GObject, which nearest looks for on the way up.
 */
#include "app/widgets/theme_builder.hpp"

#include <gdkmm/screen.h>
#include <glibmm/main.h>
#include <gtkmm/settings.h>
#include <gtkmm/stylecontext.h>

#include "engine/view_context.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {
namespace {

GQuark builderQuark() {
  static const GQuark quark = g_quark_from_static_string("tandrel-theme-builder");
  return quark;
}

}  // namespace

ThemeBuilder::ThemeBuilder(Builder builder, std::shared_ptr<ThemeController> controller)
    : controller_(std::move(controller)), provider_(Gtk::CssProvider::create()) {
  g_object_set_qdata(G_OBJECT(gobj()), builderQuark(), this);
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider_,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  controller_->signal_changed().connect(sigc::mem_fun(*this, &ThemeBuilder::restyle));
  appearance_ = std::make_unique<DesktopAppearance>([this] {
    controller_->setSystemAccentColor(appearance_->accentColor());
    // The controller signals a changed accent, but not a changed light or dark preference, so the
    // restyle is asked for here as well; with an equal sheet it stops early.
    restyle();
  });
  signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
    if (QuorvelThemes::isColumnMode(allocation.get_width()) != columnMode_) {
      // Flipped at once, not in the idle call, so further allocations on the same side of the
      // limit queue nothing more.
      columnMode_ = !columnMode_;
      // Not inside the allocation itself: a new style sheet asks for another.
      Glib::signal_idle().connect_once(sigc::mem_fun(*this, &ThemeBuilder::restyle));
    }
  });
  // The stored mode and colour are read once the first frame is drawn.
  firstDraw_ = signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        firstDraw_.disconnect();
        async::spawn(controller_->load());
        return false;
      },
      false);
  // Before the frame is built, so the builder already finds theme() filled in.
  restyle();
  if (auto* frame = builder(*this, controller_->themeMode(), controller_->primaryColor())) add(*frame);
}

ThemeBuilder::~ThemeBuilder() {
  if (gobj()) g_object_set_qdata(G_OBJECT(gobj()), builderQuark(), nullptr);
  // The provider belongs to the screen, not to this widget, and would go on styling other windows.
  Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), provider_);
}

ThemeBuilder* ThemeBuilder::nearest(const Gtk::Widget& widget) {
  return engine::findInContext<ThemeBuilder>(widget, [](GtkWidget* at) {
    // The cast is valid because the constructor stored exactly a ThemeBuilder pointer under this
    // quark.
    return static_cast<ThemeBuilder*>(g_object_get_qdata(G_OBJECT(at), builderQuark()));
  });
}

ThemeController& ThemeBuilder::of(const Gtk::Widget& widget) {
  if (auto* builder = nearest(widget)) return builder->controller();
  g_error("ThemeBuilder::of: no theme builder above this widget");
}

Brightness ThemeBuilder::brightness() const {
  switch (controller_->themeMode()) {
    case ThemeMode::light:
      return Brightness::light;
    case ThemeMode::dark:
      return Brightness::dark;
    case ThemeMode::system:
      break;
  }
  // A stored light or dark mode has returned above; without an appearance object the system mode
  // counts as light.
  return appearance_ && appearance_->prefersDark() ? Brightness::dark : Brightness::light;
}

void ThemeBuilder::restyle() {
  // Set before the comparison below, so theme() is current even when the sheet stays the same.
  theme_ = QuorvelThemes::buildTheme(brightness(), controller_->primaryColor(), columnMode_);
  // An unchanged theme (an accent change under a stored colour) leaves the
  // widgets' styles alone.
  std::string styleSheet = QuorvelThemes::styleSheet(theme_);
  if (styleSheet == styleSheet_) return;
  styleSheet_ = std::move(styleSheet);
  try {
    provider_->load_from_data(styleSheet_);
  } catch (const Glib::Error& e) {
    matrix::Logs::instance().e("Unable to apply the theme: " + std::string(e.what()));
  }
  // Lets GTK's own theme use its dark variant for what the sheet does not style.
  Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() =
      theme_.brightness == Brightness::dark;
}

}  // namespace tandrel::app
