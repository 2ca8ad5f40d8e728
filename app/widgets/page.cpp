/*
 * Holds the one-shot first-frame callback and the parts of a page view that need no controller
 * type. afterFirstFrame() goes from the draw signal to an idle callback; showSnackBar() looks up
 * its host at each call instead of keeping it.
 */
#include "app/widgets/page.hpp"

#include <glibmm/main.h>

#include "app/widgets/snack_bar_host.hpp"
#include "engine/view_context.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {

void afterFirstFrame(Gtk::Widget& widget, std::function<void()> fn) {
  // Shared because the handler needs the connection that connect() returns only after the handler
  // is made.
  auto connection = std::make_shared<sigc::connection>();
  *connection = widget.signal_draw().connect(
      [connection, fn = std::move(fn), target = &widget](const Cairo::RefPtr<Cairo::Context>&) {
        // Copied first: disconnecting frees this handler.
        auto run = fn;
        auto* at = target;
        connection->disconnect();
        // After the frame is on screen; dropped with the widget.
        Glib::signal_idle().connect_once(sigc::track_obj(run, *at));
        // False lets the widget's own drawing go on.
        return false;
      },
      false);
}

PageView::PageView() : headerBarEnd_(Gtk::ORIENTATION_HORIZONTAL, 6) { headerBarEnd_.show(); }
PageView::PageView(Gtk::Widget& context) : PageView() { engine::setContextParent(*this, context); }
PageView::~PageView() = default;

void PageView::setHeaderBarShown(bool shown) {
  if (shown == headerBarShown_) return;
  headerBarShown_ = shown;
  headerBarChanged_.emit();
}

void PageView::showSnackBar(const std::string& text) {
  if (auto* host = SnackBarHost::of(*this)) {
    host->showSnackBar(text);
  } else {
    matrix::Logs::instance().w("No snack-bar host for: " + text);
  }
}

}  // namespace tandrel::app
