#include "app/widgets/reveal_button.hpp"

#include <atkmm/object.h>

namespace tandrel::app {

RevealButton::RevealButton(const std::string& name, std::string whileHidden, std::string whileShown,
                           std::function<void()> toggle)
    : whileHidden_(std::move(whileHidden)), whileShown_(std::move(whileShown)), toggle_(std::move(toggle)) {
  // A click with the pointer leaves the typing where it was.
  set_focus_on_click(false);
  set_tooltip_text(name);
  get_accessible()->set_name(name);
  set_image_from_icon_name(whileHidden_, Gtk::ICON_SIZE_BUTTON);
  signal_toggled().connect([this] {
    if (drawing_) return;
    // Back to what the page holds until it draws its answer.
    setShown(!get_active());
    toggle_();
  });
}

void RevealButton::setShown(bool shown) {
  drawing_ = true;
  set_active(shown);
  set_image_from_icon_name(shown ? whileShown_ : whileHidden_, Gtk::ICON_SIZE_BUTTON);
  drawing_ = false;
}

Gtk::Box* RevealButton::linkedWith(Gtk::Entry& entry, Side side) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  box->get_style_context()->add_class("linked");
  entry.set_hexpand(true);
  if (side == Side::before) box->pack_start(*this, false, false);
  box->pack_start(entry, true, true);
  if (side == Side::after) box->pack_start(*this, false, false);
  return box;
}

}  // namespace tandrel::app
