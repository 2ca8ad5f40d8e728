/*
 * Supplies the parts of an action sheet: a window that scrolls a given list, a header, and rows to
 * fill the list with. Nothing here reacts to a choice or shows the window; the caller connects the
 * list and presents it. The caller owns the window, while the header and the rows are managed and
 * belong to the container they are added to.
 */
#include "app/widgets/adaptive_dialogs/show_modal_action_popup.hpp"

#include <gtkmm/scrolledwindow.h>

#include <algorithm>

#include "engine/view_context.hpp"

namespace tandrel::app::detail {

std::unique_ptr<Gtk::Window> makeActionSheet(Gtk::Widget& context, Gtk::Widget& list) {
  auto window = std::make_unique<Gtk::Window>();
  window->get_style_context()->add_class("action-sheet");
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Without sideways scrolling the rows have to fit the sheet, which the ellipsized labels of
  // actionSheetRow() allow.
  scroll->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // Only the height the list needs, up to the window's height less 32.
  scroll->set_propagate_natural_height(true);
  // Stands only if there is no root window; otherwise get_size() overwrites it.
  int maxHeight = 600;
  if (auto* parent = engine::rootWindow(context)) {
    int width = 0;
    parent->get_size(width, maxHeight);
  }
  // A window 480 high gives a limit of 448. One below 32 gives 0, since GTK does not take a
  // negative height as a limit.
  scroll->set_max_content_height(std::max(0, maxHeight - 32));
  scroll->set_max_content_width(512);
  scroll->set_propagate_natural_width(true);
  scroll->add(list);
  window->add(*scroll);
  scroll->show_all();
  return window;
}

// With neither text the result is an empty box that still takes up its margins, not null.
Gtk::Widget* actionSheetHeader(const std::optional<std::string>& title, const std::optional<std::string>& message) {
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  header->set_margin_start(16);
  header->set_margin_end(16);
  header->set_margin_top(12);
  header->set_margin_bottom(12);
  if (title) {
    auto* label = Gtk::make_managed<Gtk::Label>(*title);
    label->set_xalign(0);
    label->get_style_context()->add_class("caption-heading");
    header->pack_start(*label, false, false);
  }
  if (message) {
    auto* label = Gtk::make_managed<Gtk::Label>(*message);
    label->set_xalign(0);
    label->set_line_wrap(true);
    header->pack_start(*label, false, false);
  }
  return header;
}

Gtk::ListBoxRow* actionSheetRow(const std::string& text, const std::optional<std::string>& icon,
                                bool isDestructive) {
  auto* row = Gtk::make_managed<Gtk::ListBoxRow>();
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  line->set_margin_start(16);
  line->set_margin_end(16);
  line->set_margin_top(12);
  line->set_margin_bottom(12);
  if (icon) {
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(*icon, Gtk::ICON_SIZE_BUTTON);
    line->pack_start(*image, false, false);
  }
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_single_line_mode(true);
  // Lets a long text shrink to the row instead of setting the width of the sheet.
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  if (isDestructive) label->get_style_context()->add_class("error");
  line->pack_start(*label, true, true);
  row->add(*line);
  return row;
}

}  // namespace tandrel::app::detail
