/*
 * Shows one snack bar at a time in a revealer laid over the content. show ends the bar before it,
 * fills the same widgets again and starts the timer; the close button, the action, the timer and
 * hideSnackBar all end in finish, which reports the outcome through closed_. The window's width
 * picks the bar's shape, checked at each show and again after each allocation.
 */
#include "app/widgets/snack_bar_host.hpp"

#include <atkmm/object.h>
#include <glibmm/main.h>
#include <gtkmm/window.h>

#include "app/config/themes.hpp"
#include "engine/view_context.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

SnackBarHost::SnackBarHost(Gtk::Widget* content)
    : revealer_(Gtk::make_managed<Gtk::Revealer>()),
      label_(Gtk::make_managed<Gtk::Label>()),
      close_(Gtk::make_managed<Gtk::Button>()) {
  if (content) add(*content);
  auto* bar = Gtk::make_managed<Gtk::Box>();
  bar->get_style_context()->add_class("snackbar");
  label_->set_line_wrap(true);
  label_->set_xalign(0);
  label_->set_margin_start(16);
  label_->set_margin_end(16);
  label_->set_margin_top(14);
  label_->set_margin_bottom(14);
  bar->pack_start(*label_, true, true);
  close_->set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  close_->set_relief(Gtk::RELIEF_NONE);
  close_->set_valign(Gtk::ALIGN_CENTER);
  close_->set_margin_end(8);
  // The show_all below would otherwise show the button; applyMode alone decides when it is seen.
  close_->set_no_show_all(true);
  close_->signal_clicked().connect([this] { finish(SnackBarClosed::dismissed); });
  bar->pack_end(*close_, false, false);
  box_ = bar;
  revealer_->add(*bar);
  revealer_->set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  revealer_->set_halign(Gtk::ALIGN_FILL);
  revealer_->set_valign(Gtk::ALIGN_END);
  revealer_->set_reveal_child(false);
  add_overlay(*revealer_);
  revealer_->show_all();
}

SnackBarHost* SnackBarHost::of(Gtk::Widget& widget) {
  return engine::findInContext<SnackBarHost>(widget, [](GtkWidget* at) {
    return dynamic_cast<SnackBarHost*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(at)));
  });
}

// Outside a window get_toplevel gives a widget that is no Gtk::Window, so the host counts as
// narrow until it is placed in one.
bool SnackBarHost::inColumnMode() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  return window && window->get_is_toplevel() && QuorvelThemes::isColumnMode(window->get_allocated_width());
}

void SnackBarHost::applyMode(bool columnMode) {
  columnMode_ = columnMode;
  revealer_->set_halign(columnMode ? Gtk::ALIGN_CENTER : Gtk::ALIGN_FILL);
  if (columnMode) nameClose();
  close_->set_visible(columnMode || closeAsked_);
}

Gtk::Button& SnackBarHost::actionButton() {
  // Made for the first bar with an action: an unused button would be in the
  // accessibility tree without a name.
  if (!action_) {
    action_ = Gtk::make_managed<Gtk::Button>();
    action_->set_relief(Gtk::RELIEF_NONE);
    action_->set_valign(Gtk::ALIGN_CENTER);
    action_->set_no_show_all(true);
    action_->signal_clicked().connect([this] { finish(SnackBarClosed::action); });
    // Packed from the end after the close button, so the action stands before it in reading order.
    box_->pack_end(*action_, false, false);
  }
  return *action_;
}

void SnackBarHost::nameClose() {
  // The catalogue is looked up through the widget tree, so this waits until a caller needs the
  // name, and then runs once.
  if (closeNamed_) return;
  const std::string close(l10n::L10n::of(*this)->close());
  close_->set_tooltip_text(close);
  close_->get_accessible()->set_name(close);
  closeNamed_ = true;
}

void SnackBarHost::on_realize() {
  Gtk::Overlay::on_realize();
  // Named before it shows: the tree lists the hidden button too, and the
  // catalogue is reachable once the host is in a window.
  nameClose();
}

void SnackBarHost::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Overlay::on_size_allocate(allocation);
  if (inColumnMode() != columnMode_) {
    // Not inside the allocation: the bar's new shape asks for another.
    Glib::signal_idle().connect_once(sigc::track_obj([this] { applyMode(inColumnMode()); }, *this));
  }
}

void SnackBarHost::showSnackBar(const std::string& text, std::chrono::milliseconds duration) {
  show({.text = text, .duration = duration});
}

void SnackBarHost::show(SnackBar bar, std::function<void(SnackBarClosed)> closed) {
  // Emptied before the call, so a callback that comes back into the host is not called a second
  // time.
  if (auto previous = std::exchange(closed_, nullptr)) previous(SnackBarClosed::replaced);
  closed_ = std::move(closed);
  closeAsked_ = bar.showCloseIcon;
  if (closeAsked_) nameClose();
  applyMode(inColumnMode());
  label_->set_text(bar.text);
  if (bar.actionLabel) actionButton().set_label(*bar.actionLabel);
  // Tests the pointer instead of calling actionButton, which would make the button; a bar without
  // an action only hides one left from an earlier bar.
  if (action_) action_->set_visible(bar.actionLabel.has_value());
  auto style = box_->get_style_context();
  if (bar.errorColors) {
    style->add_class("error-container");
  } else {
    style->remove_class("error-container");
  }
  revealer_->set_reveal_child(true);
  // Cancelled for a persistent bar too: put up 3000 ms into a 4000 ms bar, it would otherwise
  // close after 1000 ms.
  timer_.cancel();
  if (!bar.persist) timer_ = async::Timer(bar.duration, [this] { finish(SnackBarClosed::timedOut); });
}

void SnackBarHost::finish(SnackBarClosed reason) {
  timer_.cancel();
  revealer_->set_reveal_child(false);
  // Called last, so a callback may show the next bar; hiding after it would take that bar away
  // again.
  if (auto closed = std::exchange(closed_, nullptr)) closed(reason);
}

void SnackBarHost::hideSnackBar() { finish(SnackBarClosed::dismissed); }

}  // namespace tandrel::app
