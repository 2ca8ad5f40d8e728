/*
 * Wraps one widget in a styled button, and offers a variant whose child is an icon over a caption.
 * The base constructor does all the work: it pads the child, adds it, and connects the action or
 * disables the button. The variant builds its column first and passes it on.
 */
#include "app/widgets/adaptive_dialogs/adaptive_dialog_ink_well.hpp"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

namespace tandrel::app {

AdaptiveDialogInkWell::AdaptiveDialogInkWell(Gtk::Widget& child, std::function<void()> onPressed, int padding) {
  get_style_context()->add_class("ink-well");
  // The padding is set as the child's own margins, replacing those it had.
  child.set_margin_start(padding);
  child.set_margin_end(padding);
  child.set_margin_top(padding);
  child.set_margin_bottom(padding);
  add(child);
  // An empty std::function would throw when called, so it is not connected.
  if (onPressed) {
    signal_clicked().connect(std::move(onPressed));
  } else {
    set_sensitive(false);
  }
}

namespace {

Gtk::Widget& iconAboveLabel(const std::string& text, const std::string& iconName) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_single_line_mode(true);
  // Ellipsizing lets the label shrink, so a long text does not force its button wide.
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->get_style_context()->add_class("caption");
  column->pack_start(*icon, false, false);
  column->pack_start(*label, false, false);
  column->get_style_context()->add_class("secondary");
  return *column;
}

}  // namespace

AdaptiveIconTextButton::AdaptiveIconTextButton(const std::string& label, const std::string& iconName,
                                               std::function<void()> onPressed)
    : AdaptiveDialogInkWell(iconAboveLabel(label, iconName), std::move(onPressed), 8) {
  set_hexpand(true);
}

}  // namespace tandrel::app
