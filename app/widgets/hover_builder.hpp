#pragma once

// Content that follows whether the pointer is over it: built once, then
// updated in place, with not hovered at first and again only when that
// changes (not on moves within it).

#include <gtkmm/eventbox.h>

#include <functional>

namespace tandrel::app {

class HoverBuilder : public Gtk::EventBox {
 public:
  // Gives the content, made with Gtk::make_managed.
  using Builder = std::function<Gtk::Widget*(Gtk::Widget& context)>;
  // Sets the content for the hovered flag.
  using Update = std::function<void(Gtk::Widget& content, bool hovered)>;

  HoverBuilder(Builder builder, Update update);

  bool hovered() const { return hovered_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  void setHovered(bool hovered);

  Update update_;
  bool hovered_ = false;
};

}  // namespace tandrel::app
