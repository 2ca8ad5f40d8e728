/*
 * Fills routed pages with simple content: the empty page with or without its own bar, or a centred
 * error text. Each constructor first settles the page's header bar, then adds its one child and
 * shows it.
 */
#include "app/widgets/layouts/placeholder_page.hpp"

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "app/widgets/layouts/empty_page.hpp"
#include "l10n/l10n.hpp"

namespace tandrel::app {

PlaceholderPage::PlaceholderPage(Gtk::Widget& context, std::string title) : PageView(context) {
  setTitle(std::move(title));
  // The stack's header bar carries the title here, so the empty page leaves out its own.
  add(*Gtk::make_managed<EmptyPage>(false));
  show_all();
}

PlaceholderPage::PlaceholderPage(Gtk::Widget& context) : PageView(context) {
  // Here the empty page brings its own bar, and the stack's would be a second one above it.
  setHeaderBarShown(false);
  add(*Gtk::make_managed<EmptyPage>(true));
  show_all();
}

RouteErrorPage::RouteErrorPage(Gtk::Widget& context, const std::string& reason) : PageView(context), reason_(reason) {
  auto l10n = l10n::L10n::of(*this);
  setTitle(std::string(l10n->oopsSomethingWentWrong()));
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 12);
  column->set_valign(Gtk::ALIGN_CENTER);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->set_margin_start(24);
  column->set_margin_end(24);
  auto* heading = Gtk::make_managed<Gtk::Label>(std::string(l10n->oopsSomethingWentWrong()));
  heading->get_style_context()->add_class("title-2");
  auto* detail = Gtk::make_managed<Gtk::Label>(reason);
  // A long reason wraps instead of widening the page.
  detail->set_line_wrap(true);
  detail->set_selectable(true);
  detail->get_style_context()->add_class("dim-label");
  column->pack_start(*heading, false, false);
  column->pack_start(*detail, false, false);
  add(*column);
  show_all();
}

}  // namespace tandrel::app
