#include "app/widgets/snack_bar_host.hpp"

#include "engine/view_context.hpp"

namespace tandrel::app {

SnackBarHost::SnackBarHost(Gtk::Widget* content)
    : revealer_(Gtk::make_managed<Gtk::Revealer>()), label_(Gtk::make_managed<Gtk::Label>()) {
  if (content) add(*content);
  auto* bar = Gtk::make_managed<Gtk::Box>();
  bar->get_style_context()->add_class("snackbar");
  label_->set_line_wrap(true);
  label_->set_xalign(0);
  label_->set_margin_start(16);
  label_->set_margin_end(16);
  label_->set_margin_top(14);
  label_->set_margin_bottom(14);
  bar->pack_start(*label_, true, true);
  revealer_->add(*bar);
  revealer_->set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_SLIDE_UP);
  revealer_->set_halign(Gtk::ALIGN_CENTER);
  revealer_->set_valign(Gtk::ALIGN_END);
  revealer_->set_reveal_child(false);
  add_overlay(*revealer_);
  revealer_->show_all();
}

SnackBarHost* SnackBarHost::of(Gtk::Widget& widget) {
  return engine::findInContext<SnackBarHost>(widget, [](GtkWidget* at) {
    return dynamic_cast<SnackBarHost*>(Glib::ObjectBase::_get_current_wrapper(G_OBJECT(at)));
  });
}

void SnackBarHost::showSnackBar(const std::string& text, std::chrono::milliseconds duration) {
  label_->set_text(text);
  revealer_->set_reveal_child(true);
  timer_ = async::Timer(duration, [this] { hideSnackBar(); });
}

void SnackBarHost::hideSnackBar() {
  timer_.cancel();
  revealer_->set_reveal_child(false);
}

}  // namespace tandrel::app
