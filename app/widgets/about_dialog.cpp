/*
 * Shows a dialog with logo, name and version, then runs the update check if the user chose it.
 * showAbout() is a coroutine that waits twice, for the dialog and for the check, and the view that
 * opened it may be destroyed during either wait. It therefore keeps the view in a shared WeakView,
 * which GObject clears, and the callbacks ask that object again before they touch a widget.
 */
#include "app/widgets/about_dialog.hpp"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <memory>
#include <string>

#include "app/config/setting_keys.hpp"
#include "app/utils/app_updater.hpp"
#include "app/utils/platform_infos.hpp"
#include "app/utils/resources.hpp"
#include "app/widgets/adaptive_dialogs/alert_window.hpp"
#include "app/widgets/dialog_presenter.hpp"
#include "app/widgets/page.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "app/widgets/widget_page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {
namespace {

constexpr int kLogoSide = 64;
constexpr const char* kLogo = "logo_mini.svg";

// A logo that fails to load is logged and leaves an empty image. The size request still reserves
// 64 by 64 pixels, so the name beside it stays in place.
Gtk::Widget* logo() {
  registerResources();
  auto* image = Gtk::make_managed<Gtk::Image>();
  try {
    image->set(Gdk::Pixbuf::create_from_resource(std::string(kResourcePrefix) + kLogo, kLogoSide, kLogoSide, true));
  } catch (const Glib::Error& e) {
    matrix::Logs::instance().e("Unable to load the logo", std::string(e.what()));
  }
  image->set_size_request(kLogoSide, kLogoSide);
  image->get_style_context()->add_class("about-logo");
  return image;
}

enum class AboutAction { checkForUpdate };

// The view that opened the dialog, while it lives.
class WeakView {
 public:
  // GObject writes null to the address of widget_ when the view goes away, so this object must not
  // move. That is why copying is deleted and showAbout() shares it by pointer.
  explicit WeakView(Gtk::Widget& widget) : widget_(widget.gobj()) {
    g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  }
  ~WeakView() {
    // While the view lives it still knows the address of widget_; without this call it would later
    // write null into freed memory. A null widget_ means the registration ended with the view.
    if (widget_) g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  }
  WeakView(const WeakView&) = delete;
  WeakView& operator=(const WeakView&) = delete;
  Gtk::Widget* get() const { return widget_ ? Glib::wrap(widget_) : nullptr; }

 private:
  GtkWidget* widget_;
};

}  // namespace

async::Future<void> showAbout(Gtk::Widget& context, AppUpdater* updater) {
  auto l10n = l10n::L10n::of(context);
  // The version is known at once here; a view gone meanwhile shows nothing.
  const auto version = PlatformInfos::getVersion();
  auto view = std::make_shared<WeakView>(context);
  // The reference captures stay valid while the coroutine is suspended here, because its locals
  // live in the coroutine frame.
  auto chosen = co_await presentDialog<AboutAction>(context, [&](DialogCloser<AboutAction> closer) {
    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 24);
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 24);
    row->pack_start(*logo(), false, false);
    auto* name = Gtk::make_managed<Gtk::Label>(AppSettings::applicationName.value());
    name->get_style_context()->add_class("title-2");
    name->set_xalign(0);
    row->pack_start(*name, false, true);
    body->pack_start(*row, false, false);
    auto* versionLabel = Gtk::make_managed<Gtk::Label>(l10n->versionWithNumber(version));
    versionLabel->set_xalign(0);
    versionLabel->set_selectable(true);
    versionLabel->set_name("version");
    body->pack_start(*versionLabel, false, false);
    body->show_all();
    return makeAlertWindow(
        std::string(l10n->about()), std::nullopt, body,
        {{.label = std::string(l10n->checkForUpdate()),
          .onPressed = [closer] { closer.close(AboutAction::checkForUpdate); },
          .name = "checkForUpdate"},
         {.label = std::string(l10n->close()), .onPressed = [closer] { closer.close(std::nullopt); },
          .isDefault = true, .name = "close"}});
  });
  // The close button gives no value, which also compares unequal, so only the update button gets
  // past this line.
  if (chosen != AboutAction::checkForUpdate) co_return;
  // The wait may have outlived the view, so `context` is not used from here on.
  auto* target = view->get();
  if (!target) co_return;
  // The snack bars of the view that opened the dialog.
  const auto host = [view]() -> SnackBarHost* { return view->get() ? SnackBarHost::of(*view->get()) : nullptr; };
  // The callbacks own copies of `view` and `host`, so they do not depend on this frame. Once the
  // view is gone, the snack bar calls do nothing and `mounted` gives false.
  co_await (updater ? *updater : AppUpdater::instance())
      .checkManually({.dialogs = std::make_shared<WidgetPageDialogs>(*target),
                      .l10n = l10n,
                      .showSnackBar =
                          [host](const std::string& text) {
                            if (auto* bar = host()) bar->showSnackBar(text);
                          },
                      .hideSnackBar =
                          [host] {
                            if (auto* bar = host()) bar->hideSnackBar();
                          },
                      .mounted = [view] { return view->get() != nullptr; }});
}

}  // namespace tandrel::app
