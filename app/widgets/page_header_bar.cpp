/*
 * Wraps a libhandy header bar with a back button, an ellipsized title and one exchangeable widget
 * at its end. The constructor builds the fixed parts; setEndWidget() swaps the end widget. As that
 * widget may be destroyed before the bar, a destroy handler clears end_; replacing the widget or
 * destroying the bar disconnects the handler.
 */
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
    : bar_(Gtk::manage(Glib::wrap(hdy_header_bar_new()))),
      back_(Gtk::make_managed<Gtk::Button>()),
      title_(Gtk::make_managed<Gtk::Label>()) {
  auto* bar = HDY_HEADER_BAR(bar_->gobj());
  hdy_header_bar_set_show_close_button(bar, FALSE);
  // A title of our own: the bar's built-in one is hidden from screen readers.
  title_->get_style_context()->add_class("title");
  title_->set_ellipsize(Pango::ELLIPSIZE_END);
  title_->set_single_line_mode(true);
  title_->show();
  hdy_header_bar_set_custom_title(bar, GTK_WIDGET(title_->gobj()));
  back_->set_image(*Gtk::make_managed<Gtk::Image>("go-previous-symbolic", Gtk::ICON_SIZE_BUTTON));
  // GTK looks the action up through the button's ancestors, so an enclosing widget has to provide
  // it.
  gtk_actionable_set_action_name(GTK_ACTIONABLE(back_->gobj()), "stack.back");
  back_->set_tooltip_text(backText());
  back_->get_accessible()->set_name(backText());
  back_->set_valign(Gtk::ALIGN_CENTER);
  // Keeps a show_all() on a parent from revealing the button; it stays hidden until
  // setBackVisible(true).
  back_->set_no_show_all(true);
  hdy_header_bar_pack_start(bar, GTK_WIDGET(back_->gobj()));
  add(*bar_);
  bar_->show();
}

void PageHeaderBar::setTitle(const std::string& title) { title_->set_text(title); }

std::string PageHeaderBar::title() const { return title_->get_text(); }

void PageHeaderBar::setBackVisible(bool visible) { back_->set_visible(visible); }

}  // namespace tandrel::app

namespace tandrel::app {

PageHeaderBar::~PageHeaderBar() {
  if (end_) g_signal_handler_disconnect(end_->gobj(), endDestroyed_);
}

void PageHeaderBar::setEndWidget(Gtk::Widget* widget) {
  if (widget == end_) return;
  if (end_) {
    // Without this, destroying the old widget later would clear end_ while it points to the new
    // one.
    g_signal_handler_disconnect(end_->gobj(), endDestroyed_);
    if (end_->get_parent()) end_->get_parent()->remove(*end_);
  }
  end_ = widget;
  if (!end_) return;
  // Its page may go first.
  endDestroyed_ = g_signal_connect(end_->gobj(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                     static_cast<PageHeaderBar*>(self)->end_ = nullptr;
                                   }),
                                   this);
  // A GTK widget has one parent at most, so it leaves its old container before it is packed here.
  if (auto* parent = end_->get_parent()) parent->remove(*end_);
  hdy_header_bar_pack_end(HDY_HEADER_BAR(bar_->gobj()), GTK_WIDGET(end_->gobj()));
}

}  // namespace tandrel::app
