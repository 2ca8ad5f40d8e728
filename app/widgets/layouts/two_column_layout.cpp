#include "app/widgets/layouts/two_column_layout.hpp"

#include <gtkmm/separator.h>

#include <initializer_list>

namespace tandrel::app {

TwoColumnLayout::TwoColumnLayout(Gtk::Widget& mainView, Gtk::Widget& sideView, bool displayNavigationRail)
    : width_(kColumnWidth + (displayNavigationRail ? kRailWidth : 0)) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL);
  auto* left = Gtk::make_managed<Gtk::Box>();
  left->set_size_request(width_, -1);
  left->pack_start(mainView, true, true);
  // Exactly its width: a list whose rows ask to expand would otherwise make
  // the column share the window's width with the page and sit centred in it.
  left->set_hexpand(false);
  row->pack_start(*left, false, true);
  auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL);
  row->pack_start(*divider, false, false);
  sideView.set_hexpand(true);
  row->pack_start(sideView, true, true);
  add(*row);
  // Its own frame only: the columns show what their views left shown, also
  // when a layout change moves them in here.
  for (Gtk::Widget* own : std::initializer_list<Gtk::Widget*>{row, left, divider}) own->show();
}

}  // namespace tandrel::app
