#include "app/widgets/reveal_button.hpp"

#include <atkmm/object.h>
#include <gtkmm/cssprovider.h>

#include <algorithm>
#include <vector>

namespace tandrel::app {

namespace {

// A field with its button drawn over it. Tab goes through the two in reading
// order: by position alone, a centred button and its field tie, and either
// may come first.
class RevealField : public Gtk::Overlay {
 public:
  RevealField(Gtk::Widget& first, Gtk::Widget& second) : order_{&first, &second} {}

 protected:
  bool on_focus(Gtk::DirectionType direction) override {
    const bool forward = direction == Gtk::DIR_TAB_FORWARD;
    if (!forward && direction != Gtk::DIR_TAB_BACKWARD) return Gtk::Overlay::on_focus(direction);
    auto order = order_;
    if (!forward) std::reverse(order.begin(), order.end());
    auto at = order.begin();
    if (auto* current = get_focus_child()) {
      if (current->child_focus(direction)) return true;
      at = std::find(order.begin(), order.end(), current);
      if (at != order.end()) ++at;
    }
    for (; at != order.end(); ++at) {
      if ((*at)->child_focus(direction)) return true;
    }
    return false;
  }

 private:
  std::vector<Gtk::Widget*> order_;
};

}  // namespace

RevealButton::RevealButton(const std::string& name, std::string whileHidden, std::string whileShown,
                           std::function<void()> toggle)
    : whileHidden_(std::move(whileHidden)), whileShown_(std::move(whileShown)), toggle_(std::move(toggle)) {
  // A click with the pointer leaves the typing where it was.
  set_focus_on_click(false);
  set_tooltip_text(name);
  get_accessible()->set_name(name);
  set_image_from_icon_name(whileHidden_, Gtk::ICON_SIZE_BUTTON);
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("circular");
  set_size_request(kSide, kSide);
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

Gtk::Overlay* RevealButton::inside(Gtk::Entry& entry, Side side) {
  const bool atStart = side == Side::start;
  auto* overlay = atStart ? Gtk::make_managed<RevealField>(*this, entry) : Gtk::make_managed<RevealField>(entry, *this);
  overlay->add(entry);
  overlay->add_overlay(*this);
  set_halign(atStart ? Gtk::ALIGN_START : Gtk::ALIGN_END);
  set_valign(Gtk::ALIGN_CENTER);
  if (atStart) {
    set_margin_start(kInset);
  } else {
    set_margin_end(kInset);
  }
  // The text keeps clear of the button.
  auto css = Gtk::CssProvider::create();
  css->load_from_data(std::string("entry { padding-") + (atStart ? "left" : "right") + ": " +
                      std::to_string(kInset + kSide + 6) + "px; }");
  entry.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 10);
  return overlay;
}

}  // namespace tandrel::app
