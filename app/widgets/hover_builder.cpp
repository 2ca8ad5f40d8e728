/*
 * Puts one widget, built by a callback, in an event box and runs a second callback on it when
 * crossing events flip the hovered flag.
 */
#include "app/widgets/hover_builder.hpp"

namespace tandrel::app {

HoverBuilder::HoverBuilder(Builder builder, Update update) : update_(std::move(update)) {
  add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  // The box's event window stays below the content, so buttons inside it still get their own
  // clicks.
  set_above_child(false);
  if (auto* content = builder(*this)) {
    add(*content);
    content->show_all();
    if (update_) update_(*content, hovered_);
  }
}

bool HoverBuilder::on_enter_notify_event(GdkEventCrossing* event) {
  setHovered(true);
  return Gtk::EventBox::on_enter_notify_event(event);
}

bool HoverBuilder::on_leave_notify_event(GdkEventCrossing* event) {
  // Moving onto a child of ours is still within the area.
  if (event->detail != GDK_NOTIFY_INFERIOR) setHovered(false);
  return Gtk::EventBox::on_leave_notify_event(event);
}

void HoverBuilder::setHovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  if (auto* content = get_child(); content && update_) update_(*content, hovered_);
}

}  // namespace tandrel::app
