/*
 * Builds an alert window and hands it to the caller, who owns it and has to show it. The message
 * goes through linkifyMarkup(), which escapes plain text and turns addresses into links; a tapped
 * link then goes to openLink(). The buttons just run their callbacks, so closing the window is
 * left to those.
 */
#include "app/widgets/adaptive_dialogs/alert_window.hpp"

#include <gtkmm/box.h>
#include <gtkmm/buttonbox.h>
#include <gtkmm/label.h>

#include <string_view>

#include "app/utils/link_opening.hpp"
#include "app/utils/markup_escape.hpp"
#include "matrix/src/utils/regex.hpp"

namespace tandrel::app {
namespace {

// Title and body are at most 256 logical pixels wide.
constexpr int kTextWidth = 256;

Gtk::Label* wrappedLabel(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_line_wrap(true);
  label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label->set_xalign(0);
  // Keeps the natural width tiny, so the size request below sets the width and long text wraps
  // instead of widening the window.
  label->set_max_width_chars(1);
  label->set_size_request(kTextWidth, -1);
  return label;
}

}  // namespace

std::string linkifyMarkup(const std::string& text) {
  static const matrix::Regex addresses(
      R"((https?://[^\s<>"]+)|([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}))",
      {.optimize = true});
  std::string out;
  // Index of the first byte of `text` not yet written to `out`.
  std::size_t done = 0;
  addresses.forEachMatch(text, [&](const matrix::Regex::Match& match) {
    const std::size_t start = match.start();
    std::string address(match.group(0));
    // Punctuation that ends a sentence is not part of the address.
    while (!address.empty() && std::string_view(".,;:!?)'").find(address.back()) != std::string_view::npos) {
      address.pop_back();
    }
    const bool web = address.rfind("http", 0) == 0;
    out += escapeMarkup(text.substr(done, start - done));
    // The address is escaped for the attribute and again for the visible text, since an ampersand
    // would break the markup in either place.
    out += "<a href=\"" + escapeMarkup(web ? address : "mailto:" + address) + "\">" + escapeMarkup(address) + "</a>";
    // Counts the trimmed length. A match of 15 characters at index 4 that ends in a full stop is
    // cut to 14, so `done` becomes 18 and the stop goes out with the next plain piece.
    done = start + address.size();
    return true;
  });
  // The tail after the last address, or the whole text when nothing matched.
  out += escapeMarkup(text.substr(done));
  return out;
}

std::unique_ptr<Gtk::Window> makeAlertWindow(const std::string& title, const std::optional<std::string>& message,
                                             Gtk::Widget* body, const std::vector<AlertButton>& buttons) {
  auto window = std::make_unique<Gtk::Window>();
  window->set_title(title);
  window->set_resizable(false);
  window->get_style_context()->add_class("adaptive-dialog");
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  column->set_margin_start(24);
  column->set_margin_end(24);
  column->set_margin_top(24);
  column->set_margin_bottom(16);
  auto* heading = wrappedLabel(title);
  heading->get_style_context()->add_class("title-3");
  column->pack_start(*heading, false, false);
  if (message) {
    auto* text = wrappedLabel("");
    text->set_markup(linkifyMarkup(*message));
    text->set_selectable(true);
    // Every tapped address goes through the one link opener, not the
    // toolkit's own handler.
    text->signal_activate_link().connect(
        [text](const Glib::ustring& address) {
          openLink(*text, address);
          // True ends the signal here, and the `false` below connects this slot ahead of the
          // default handler, which would otherwise open the address too.
          return true;
        },
        false);
    column->pack_start(*text, false, false);
  }
  if (body) column->pack_start(*body, true, true);
  auto* row = Gtk::make_managed<Gtk::ButtonBox>(Gtk::ORIENTATION_HORIZONTAL);
  row->set_layout(Gtk::BUTTONBOX_END);
  row->set_spacing(8);
  Gtk::Button* defaultButton = nullptr;
  for (const auto& spec : buttons) {
    auto* button = Gtk::make_managed<Gtk::Button>(spec.label);
    button->set_relief(Gtk::RELIEF_NONE);
    if (!spec.name.empty()) button->set_name(spec.name);
    if (spec.isDestructive) button->get_style_context()->add_class("destructive");
    if (spec.onPressed) {
      button->signal_clicked().connect(spec.onPressed);
    } else {
      button->set_sensitive(false);
    }
    if (spec.isDefault) {
      // GTK accepts only a widget with this flag as a window's default.
      button->set_can_default(true);
      defaultButton = button;
    }
    row->add(*button);
  }
  column->pack_end(*row, false, false);
  window->add(*column);
  // Shows the contents but not the window itself.
  column->show_all();
  // Left until the row is inside the window, which the default and focus widgets must belong to.
  // If several buttons are marked default, the last one wins.
  if (defaultButton) {
    window->set_default(*defaultButton);
    window->set_focus(*defaultButton);
  }
  return window;
}

}  // namespace tandrel::app
