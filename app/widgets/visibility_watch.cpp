#include "app/widgets/visibility_watch.hpp"

#include <glib.h>
#include <gtkmm/adjustment.h>

#include <algorithm>

namespace tandrel::app {

VisibilityWatch::VisibilityWatch(Gtk::Widget& widget) : widget_(widget) {
  own_.push_back(widget_.signal_hierarchy_changed().connect([this](Gtk::Widget*) { attach(); }));
  own_.push_back(widget_.signal_map().connect([this] { schedule(); }));
  own_.push_back(widget_.signal_unmap().connect([this] { check(); }));
  own_.push_back(widget_.signal_size_allocate().connect([this](Gtk::Allocation&) { schedule(); }));
  attach();
}

VisibilityWatch::~VisibilityWatch() {
  if (idle_ != 0) g_source_remove(idle_);
  for (auto& c : own_) c.disconnect();
  for (auto& c : scrolledConnections_) c.disconnect();
}

void VisibilityWatch::attach() {
  for (auto& c : scrolledConnections_) c.disconnect();
  scrolledConnections_.clear();
  scrolled_ = nullptr;
  for (auto* parent = widget_.get_parent(); parent; parent = parent->get_parent()) {
    if (auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(parent)) {
      scrolled_ = scrolled;
      break;
    }
  }
  if (scrolled_) {
    scrolledConnections_.push_back(scrolled_->get_vadjustment()->signal_value_changed().connect([this] { schedule(); }));
    scrolledConnections_.push_back(scrolled_->get_hadjustment()->signal_value_changed().connect([this] { schedule(); }));
    scrolledConnections_.push_back(scrolled_->signal_size_allocate().connect([this](Gtk::Allocation&) { schedule(); }));
    // A scrolled window that goes takes its connections with it.
    scrolledConnections_.push_back(scrolled_->signal_unrealize().connect([this] { schedule(); }));
  }
  schedule();
}

void VisibilityWatch::schedule() {
  if (idle_ != 0) return;
  idle_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &VisibilityWatch::onIdle, this, nullptr);
}

int VisibilityWatch::onIdle(void* self) {
  auto* watch = static_cast<VisibilityWatch*>(self);
  watch->idle_ = 0;
  watch->check();
  return G_SOURCE_REMOVE;
}

void VisibilityWatch::check() {
  bool now = widget_.get_mapped() && widget_.get_allocated_width() > 0 && widget_.get_allocated_height() > 0;
  if (now && scrolled_ && scrolled_->get_mapped()) {
    int x = 0;
    int y = 0;
    if (widget_.translate_coordinates(*scrolled_, 0, 0, x, y)) {
      const int right = x + widget_.get_allocated_width();
      const int bottom = y + widget_.get_allocated_height();
      now = right > 0 && bottom > 0 && x < scrolled_->get_allocated_width() && y < scrolled_->get_allocated_height();
    } else {
      now = false;
    }
  } else if (scrolled_ && !scrolled_->get_mapped()) {
    now = false;
  }
  if (now == visible_) return;
  visible_ = now;
  changed_.emit(now);
}

}  // namespace tandrel::app
