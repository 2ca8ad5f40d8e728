#include "app/widgets/visibility_watch.hpp"

#include <glib-object.h>
#include <gtk/gtk.h>
#include <gtkmm/adjustment.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tandrel::app {
namespace {

// The watches that look again at the next idle. A batch being checked is
// listed too, so that a watch destroyed by a handler of another is skipped.
struct Pending {
  std::vector<VisibilityWatch*> queued;
  std::vector<std::vector<VisibilityWatch*>*> running;
  guint idle = 0;
};

Pending& pending() {
  static Pending batch;
  return batch;
}

std::size_t checkCount = 0;

GQuark areaQuark() {
  static const GQuark quark = g_quark_from_static_string("tandrel-visibility-area");
  return quark;
}

GQuark parentQuark() {
  static const GQuark quark = g_quark_from_static_string("tandrel-visibility-parent");
  return quark;
}

}  // namespace

// Kept on the scrolled window itself; goes with its last watch, or with the
// scrolled window, whichever is first.
class VisibilityWatch::Area {
 public:
  static Area& of(Gtk::ScrolledWindow& scrolled) {
    if (auto* area = static_cast<Area*>(g_object_get_qdata(G_OBJECT(scrolled.gobj()), areaQuark()))) return *area;
    auto* area = new Area(scrolled);
    g_object_set_qdata_full(G_OBJECT(scrolled.gobj()), areaQuark(), area, &Area::forget);
    return *area;
  }

  Gtk::ScrolledWindow& scrolled() { return scrolled_; }

  // How far the content is scrolled down, as the viewport moves it: a place
  // in the content is a place on the scrolled window plus this.
  int offset() const { return static_cast<int>(gtk_adjustment_get_value(vertical_)); }

  void add(VisibilityWatch& watch) { watches_.push_back(&watch); }

  // Frees the area when it was the last watch.
  void remove(VisibilityWatch& watch) {
    auto found = std::find(watches_.begin(), watches_.end(), &watch);
    if (found == watches_.end()) return;
    *found = watches_.back();
    watches_.pop_back();
    unplace(watch);
    shown_.erase(&watch);
    if (watches_.empty()) g_object_set_qdata(G_OBJECT(scrolled_.gobj()), areaQuark(), nullptr);
  }

  // What a watch found: its place in the content (none while it has none)
  // and whether it is in sight.
  void note(VisibilityWatch& watch, std::optional<int> top, int height, bool visible) {
    if (!top) {
      unplace(watch);
    } else if (!watch.placed_ || watch.top_ != *top || watch.height_ != height) {
      unplace(watch);
      watch.placed_ = true;
      watch.top_ = *top;
      watch.height_ = height;
      places_.emplace(&watch, byTop_.emplace(*top, &watch));
      heights_.insert(height);
    }
    visible ? void(shown_.insert(&watch)) : void(shown_.erase(&watch));
  }

 private:
  explicit Area(Gtk::ScrolledWindow& scrolled) : scrolled_(scrolled) {
    const auto all = [this] {
      for (auto* watch : watches_) watch->schedule();
    };
    vertical_ = scrolled_.get_vadjustment()->gobj();
    connections_.push_back(scrolled_.get_vadjustment()->signal_value_changed().connect([this] { scrolledDown(); }));
    connections_.push_back(scrolled_.get_hadjustment()->signal_value_changed().connect(all));
    // Allocated again at each scroll step (its scroll bar asks for it): only
    // another size shows other content.
    connections_.push_back(scrolled_.signal_size_allocate().connect([this, all](Gtk::Allocation& allocation) {
      if (allocation.get_width() == width_ && allocation.get_height() == height_) return;
      width_ = allocation.get_width();
      height_ = allocation.get_height();
      all();
    }));
    connections_.push_back(scrolled_.signal_unrealize().connect(all));
  }

  ~Area() {
    for (auto& c : connections_) c.disconnect();
    // Only when the scrolled window goes first: its watches see no area any more.
    for (auto* watch : watches_) {
      watch->area_ = nullptr;
      watch->placed_ = false;
      watch->schedule();
    }
  }

  static void forget(gpointer area) { delete static_cast<Area*>(area); }

  void unplace(VisibilityWatch& watch) {
    if (!watch.placed_) return;
    watch.placed_ = false;
    if (auto found = places_.find(&watch); found != places_.end()) {
      byTop_.erase(found->second);
      places_.erase(found);
    }
    heights_.erase(heights_.find(watch.height_));
  }

  // A vertical scroll: what was in sight, and what lies in sight now.
  void scrolledDown() {
    std::vector<VisibilityWatch*> again(shown_.begin(), shown_.end());
    if (!heights_.empty()) {
      const int top = offset();
      const int bottom = top + gtk_widget_get_allocated_height(GTK_WIDGET(scrolled_.gobj()));
      const int tallest = *heights_.rbegin();
      for (auto it = byTop_.upper_bound(top - tallest); it != byTop_.end() && it->first < bottom; ++it) {
        if (it->first + it->second->height_ > top) again.push_back(it->second);
      }
    }
    for (auto* watch : again) watch->schedule();
  }

  Gtk::ScrolledWindow& scrolled_;
  GtkAdjustment* vertical_ = nullptr;
  int width_ = -1;
  int height_ = -1;
  std::vector<VisibilityWatch*> watches_;
  // The placed watches by the top of their place, and the heights of their places.
  std::multimap<int, VisibilityWatch*> byTop_;
  std::unordered_map<VisibilityWatch*, std::multimap<int, VisibilityWatch*>::iterator> places_;
  std::multiset<int> heights_;
  std::unordered_set<VisibilityWatch*> shown_;
  std::vector<sigc::connection> connections_;
};

// Kept on the parent itself; goes with its last watch, or with the parent.
class VisibilityWatch::ParentWindow {
 public:
  static ParentWindow& of(Gtk::Widget& parent) {
    if (auto* known = static_cast<ParentWindow*>(g_object_get_qdata(G_OBJECT(parent.gobj()), parentQuark()))) {
      return *known;
    }
    auto* made = new ParentWindow(parent);
    g_object_set_qdata_full(G_OBJECT(parent.gobj()), parentQuark(), made, &ParentWindow::forget);
    return *made;
  }

  void add(VisibilityWatch& watch) { watches_.push_back(&watch); }

  // Frees the entry when it was the last watch.
  void remove(VisibilityWatch& watch) {
    auto found = std::find(watches_.begin(), watches_.end(), &watch);
    if (found == watches_.end()) return;
    *found = watches_.back();
    watches_.pop_back();
    if (watches_.empty()) g_object_set_qdata(G_OBJECT(parent_.gobj()), parentQuark(), nullptr);
  }

 private:
  explicit ParentWindow(Gtk::Widget& parent) : parent_(parent) {
    connection_ = parent.signal_size_allocate().connect([this](Gtk::Allocation& allocation) {
      // Allocated again where it was (a row inside changed): its window
      // did not move.
      if (allocated_ && allocation == last_) return;
      allocated_ = true;
      last_ = allocation;
      for (auto* watch : watches_) watch->schedule();
    });
  }

  ~ParentWindow() {
    connection_.disconnect();
    // Only when the parent goes first.
    for (auto* watch : watches_) std::erase(watch->parents_, this);
  }

  static void forget(gpointer entry) { delete static_cast<ParentWindow*>(entry); }

  Gtk::Widget& parent_;
  sigc::connection connection_;
  bool allocated_ = false;
  Gtk::Allocation last_;
  std::vector<VisibilityWatch*> watches_;
};

VisibilityWatch::VisibilityWatch(Gtk::Widget& widget) : widget_(widget) {
  own_.push_back(widget_.signal_hierarchy_changed().connect([this](Gtk::Widget*) { attach(); }));
  own_.push_back(widget_.signal_map().connect([this] { schedule(); }));
  own_.push_back(widget_.signal_unmap().connect([this] { check(); }));
  own_.push_back(widget_.signal_size_allocate().connect([this](Gtk::Allocation&) { schedule(); }));
  attach();
}

VisibilityWatch::~VisibilityWatch() {
  for (auto& c : own_) c.disconnect();
  leaveParents();
  leaveArea();
  if (scheduled_) {
    auto& batch = pending();
    std::erase(batch.queued, this);
    for (auto* running : batch.running) std::replace(running->begin(), running->end(), this, static_cast<VisibilityWatch*>(nullptr));
  }
}

void VisibilityWatch::leaveArea() {
  if (auto* area = std::exchange(area_, nullptr)) area->remove(*this);
}

void VisibilityWatch::leaveParents() {
  for (auto* parent : std::exchange(parents_, {})) parent->remove(*this);
}

void VisibilityWatch::attach() {
  leaveArea();
  leaveParents();
  for (auto* parent = widget_.get_parent(); parent; parent = parent->get_parent()) {
    if (auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(parent)) {
      area_ = &Area::of(*scrolled);
      area_->add(*this);
      break;
    }
    // The widget's place is kept on the window of such a parent (a list
    // row's own): it moves when that parent does.
    if (parent->get_has_window()) {
      auto& entry = ParentWindow::of(*parent);
      entry.add(*this);
      parents_.push_back(&entry);
    }
  }
  schedule();
}

void VisibilityWatch::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  auto& batch = pending();
  batch.queued.push_back(this);
  if (batch.idle == 0) batch.idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &VisibilityWatch::onIdle, nullptr, nullptr);
}

int VisibilityWatch::onIdle(void*) {
  auto& batch = pending();
  batch.idle = 0;
  auto watches = std::exchange(batch.queued, {});
  batch.running.push_back(&watches);
  for (auto* watch : watches) {
    if (!watch) continue;
    watch->scheduled_ = false;
    watch->check();
  }
  std::erase(batch.running, &watches);
  return G_SOURCE_REMOVE;
}

std::size_t VisibilityWatch::checks() { return checkCount; }

void VisibilityWatch::check() {
  ++checkCount;
  GtkWidget* widget = widget_.gobj();
  bool now = gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) > 0 &&
             gtk_widget_get_allocated_height(widget) > 0;
  if (area_) {
    GtkWidget* scrolled = GTK_WIDGET(area_->scrolled().gobj());
    std::optional<int> top;
    const int height = gtk_widget_get_allocated_height(widget);
    if (now && gtk_widget_get_mapped(scrolled)) {
      int x = 0;
      int y = 0;
      if (gtk_widget_translate_coordinates(widget, scrolled, 0, 0, &x, &y)) {
        top = y + area_->offset();
        const int right = x + gtk_widget_get_allocated_width(widget);
        now = right > 0 && y + height > 0 && x < gtk_widget_get_allocated_width(scrolled) &&
              y < gtk_widget_get_allocated_height(scrolled);
      } else {
        now = false;
      }
    } else {
      now = false;
    }
    area_->note(*this, top, height, now);
  }
  if (now == visible_) return;
  visible_ = now;
  changed_.emit(now);
}

}  // namespace tandrel::app
