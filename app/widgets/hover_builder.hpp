#pragma once

// Builds its content for whether the pointer is over it: not hovered at
// first, and again only when that changes (not on moves within it).

#include <gtkmm/eventbox.h>

#include <functional>

namespace tandrel::app {

class HoverBuilder : public Gtk::EventBox {
 public:
  using Builder = std::function<Gtk::Widget*(Gtk::Widget& context, bool hovered)>;

  explicit HoverBuilder(Builder builder);

  bool hovered() const { return hovered_; }

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  void setHovered(bool hovered);
  void rebuild();

  Builder builder_;
  bool hovered_ = false;
};

}  // namespace tandrel::app
