/*
 * Builds the loading window and keeps it in step with the work behind it. build creates the
 * spinner layout, records its widgets in a shared struct and installs the progress callback that
 * switches between spinner and ring; showError later swaps the content of that same window for the
 * error, so it needs build to have run. The alive flag, cleared when the window hides, stops both
 * from touching widgets that are gone. The remaining helpers track whether the calling widget
 * still exists and sits in a window.
 */
#include "app/widgets/future_loading_dialog.hpp"

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <numbers>

#include "app/utils/localized_exception_extension.hpp"
#include <gtkmm/button.h>
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app::detail {
namespace {

// A ring filled to the progress value.
class ProgressRing : public Gtk::DrawingArea {
 public:
  ProgressRing() { set_size_request(32, 32); }
  void setValue(double value) {
    value_ = value;
    queue_draw();
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const double size = std::min(get_allocated_width(), get_allocated_height());
    const auto color = get_style_context()->get_color(get_state_flags());
    cr->set_line_width(4);
    cr->set_source_rgba(color.get_red(), color.get_green(), color.get_blue(), color.get_alpha());
    // Cairo's angle 0 points right, so a quarter turn back starts the ring at the top. A value of
    // 0.25 then ends at angle 0, a quarter of the way round clockwise.
    const double start = -std::numbers::pi / 2;
    // The radius is 2 smaller than half the box, half the line width, so the stroke is not
    // clipped.
    cr->arc(size / 2, size / 2, size / 2 - 2, start, start + 2 * std::numbers::pi * value_);
    cr->stroke();
    return true;
  }

 private:
  double value_ = 0;
};

}  // namespace

struct LoadingDialogCore::Widgets {
  // The pointers below are borrowed from the window and may be used only while this is true.
  bool alive = false;
  Gtk::Window* window = nullptr;
  Gtk::Stack* indicator = nullptr;
  Gtk::Spinner* spinner = nullptr;
  ProgressRing* ring = nullptr;
  std::function<void()> onClose;
};

LoadingDialogCore::LoadingDialogCore(std::shared_ptr<Progress> progress)
    : progress_(std::move(progress)), widgets_(std::make_shared<Widgets>()) {}

std::unique_ptr<Gtk::Window> LoadingDialogCore::build(Gtk::Widget& context, std::function<void()> onClose) {
  auto l10n = l10n::L10n::of(context);
  auto window = std::make_unique<Gtk::Window>();
  window->set_title(std::string(l10n->loadingPleaseWait()));
  window->set_resizable(false);
  window->set_deletable(false);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 20);
  row->set_margin_start(24);
  row->set_margin_end(24);
  row->set_margin_top(24);
  row->set_margin_bottom(24);
  auto& w = *widgets_;
  w.indicator = Gtk::make_managed<Gtk::Stack>();
  w.spinner = Gtk::make_managed<Gtk::Spinner>();
  w.spinner->set_size_request(32, 32);
  w.spinner->start();
  w.ring = Gtk::make_managed<ProgressRing>();
  w.indicator->add(*w.spinner, "indeterminate");
  w.indicator->add(*w.ring, "determinate");
  row->pack_start(*w.indicator, false, false);
  auto* text = Gtk::make_managed<Gtk::Label>(std::string(l10n->loadingPleaseWait()));
  text->set_xalign(0);
  text->set_line_wrap(true);
  text->set_lines(4);
  text->set_ellipsize(Pango::ELLIPSIZE_END);
  // Keeps a long text from asking for its full width; the size request below sets the width
  // instead.
  text->set_max_width_chars(1);
  // The 256 of the error text less the 32 of the indicator and the 20 of spacing, so both states
  // are equally wide.
  text->set_size_request(256 - 32 - 20, -1);
  row->pack_start(*text, true, true);
  window->add(*row);
  // Must come before the first showProgress, since a stack does not switch to a hidden child.
  row->show_all();
  w.window = window.get();
  w.alive = true;
  w.onClose = std::move(onClose);
  // Holds the shared struct and not this object, so the flag can be cleared even after the core is
  // gone.
  window->signal_hide().connect([widgets = widgets_] { widgets->alive = false; });
  // Weak, as the callback is stored in the progress object itself and a strong pointer to that
  // would form a cycle.
  std::weak_ptr<Widgets> weak = widgets_;
  auto showProgress = [weak, progress = std::weak_ptr<Progress>(progress_)] {
    auto widgets = weak.lock();
    auto p = progress.lock();
    if (!widgets || !widgets->alive || !p) return;
    if (p->value) {
      widgets->ring->setValue(*p->value);
      widgets->indicator->set_visible_child("determinate");
    } else {
      widgets->indicator->set_visible_child("indeterminate");
    }
  };
  progress_->changed = showProgress;
  // Progress may have been reported before the window existed, so the current value is shown at
  // once.
  showProgress();
  return window;
}

void LoadingDialogCore::showError(Gtk::Widget& context, const std::exception_ptr& error) {
  auto& w = *widgets_;
  if (!w.alive) return;
  auto l10n = l10n::L10n::of(context);
  // The window is still alive here, so the flag would not stop a late report from reaching the
  // ring destroyed below.
  progress_->changed = nullptr;
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->set_pixel_size(48);
  icon->get_style_context()->add_class("error");
  auto* text = Gtk::make_managed<Gtk::Label>(toLocalizedString(error, *l10n));
  text->set_xalign(0);
  text->set_line_wrap(true);
  text->set_lines(4);
  text->set_ellipsize(Pango::ELLIPSIZE_END);
  text->set_max_width_chars(1);
  text->set_size_request(256, -1);
  text->set_selectable(true);
  auto* close = Gtk::make_managed<Gtk::Button>(std::string(l10n->close()));
  close->set_relief(Gtk::RELIEF_NONE);
  close->set_halign(Gtk::ALIGN_END);
  close->signal_clicked().connect(w.onClose);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_margin_start(24);
  column->set_margin_end(24);
  column->set_margin_top(24);
  column->set_margin_bottom(16);
  column->pack_start(*icon, false, false);
  column->pack_start(*text, false, false);
  column->pack_start(*close, false, false);
  column->show_all();
  // Destroyed, not only removed: gtkmm keeps a removed child alive.
  if (auto* running = w.window->get_child()) gtk_widget_destroy(running->gobj());
  // A window holds a single child, so the old content had to go first.
  w.window->add(*column);
  // A button must be able to be the default before the window accepts it as such; Enter then
  // closes the dialog.
  close->set_can_default(true);
  w.window->set_default(*close);
  close->grab_focus();
}

bool loadingContextMounted(GtkWidget* widget) {
  if (widget && gtk_widget_get_ancestor(widget, GTK_TYPE_WINDOW)) return true;
  matrix::Logs::instance().e("Unable to show loading dialog!",
                             "The view context is not mounted: it is not in a window (any more)");
  return false;
}

// GObject calls gone when the widget is disposed. The registration holds this handle's address, so
// the handle must stay where it is.
WidgetHandle::WidgetHandle(Gtk::Widget& widget) : object_(G_OBJECT(widget.gobj())) {
  g_object_weak_ref(object_, &WidgetHandle::gone, this);
}

WidgetHandle::~WidgetHandle() {
  // After gone has run the weak reference is already used up, and only a living widget still has
  // one to remove.
  if (object_) g_object_weak_unref(object_, &WidgetHandle::gone, this);
}

void WidgetHandle::gone(gpointer data, GObject*) { static_cast<WidgetHandle*>(data)->object_ = nullptr; }

Gtk::Widget* WidgetHandle::get() const {
  if (!object_) return nullptr;
  return Glib::wrap(GTK_WIDGET(object_));
}

// Stands in as the error when the dialog closes without any outcome.
std::exception_ptr dialogCanceledError() {
  return std::make_exception_ptr(std::runtime_error("FutureDialog canceled"));
}

}  // namespace tandrel::app::detail
