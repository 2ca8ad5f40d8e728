#include "app/widgets/page_header_bar.hpp"

#include <glib.h>
#include <gtkmm/image.h>
#include <handy.h>

namespace tandrel::app {

namespace {
// The toolkit's own text for its back buttons, in the desktop's language.
const char* backText() { return g_dgettext("libhandy", "Back"); }
}  // namespace

PageHeaderBar::PageHeaderBar()
    : bar_(Gtk::manage(Glib::wrap(hdy_header_bar_new()))), back_(Gtk::make_managed<Gtk::Button>()) {
  auto* bar = HDY_HEADER_BAR(bar_->gobj());
  hdy_header_bar_set_show_close_button(bar, FALSE);
  back_->set_image(*Gtk::make_managed<Gtk::Image>("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON));
  gtk_actionable_set_action_name(GTK_ACTIONABLE(back_->gobj()), "stack.back");
  back_->set_tooltip_text(backText());
  back_->get_accessible()->set_name(backText());
  back_->set_valign(Gtk::ALIGN_CENTER);
  back_->set_no_show_all(true);
  hdy_header_bar_pack_start(bar, GTK_WIDGET(back_->gobj()));
  add(*bar_);
  bar_->show();
}

void PageHeaderBar::setTitle(const std::string& title) {
  hdy_header_bar_set_title(HDY_HEADER_BAR(bar_->gobj()), title.c_str());
}

std::string PageHeaderBar::title() const {
  const char* title = hdy_header_bar_get_title(HDY_HEADER_BAR(bar_->gobj()));
  return title ? title : "";
}

void PageHeaderBar::setBackVisible(bool visible) { back_->set_visible(visible); }

}  // namespace tandrel::app
