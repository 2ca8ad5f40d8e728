/*
 * Stacks an optional, empty header bar above a logo that takes all the remaining room and gets its
 * size from the window's width.
 */
#include "app/widgets/layouts/empty_page.hpp"

#include <gtkmm/headerbar.h>

#include <algorithm>

#include "app/widgets/mono_logo.hpp"

namespace tandrel::app {

EmptyPage::EmptyPage(bool withBar) : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  if (withBar) {
    auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
    bar->set_show_close_button(false);
    bar->get_style_context()->add_class("transparent");
    pack_start(*bar, false, false);
  }
  logo_ = Gtk::make_managed<MonoLogo>(&EmptyPage::logoSize);
  logo_->set_vexpand(true);
  logo_->set_hexpand(true);
  pack_start(*logo_, true, true);
  show_all();
}

bool EmptyPage::hasLogo() const { return logo_->hasLogo(); }

// A window 300 wide gives 150; from 400 up the side stays 200.
int EmptyPage::logoSize(int windowWidth) { return std::min(windowWidth, 400) / 2; }

}  // namespace tandrel::app
