#pragma once

// Whether a widget lies inside the visible part of the window: GTK 3 maps
// every row of a list box, also the rows scrolled out of sight, so mapped is
// not seen. A widget inside a scrolled window is visible while its
// allocation meets the scrolled window's; elsewhere while it is mapped.
// Checked at the next idle after scrolling, resizing, moving (also with a
// parent that has a window of its own) or (un)mapping.
//
// Made for lists of hundreds of rows: the watches inside one scrolled
// window share one handler per signal of it, and every watch that has to
// look again does so in one idle for all of them. A vertical scroll step
// looks again only at the watches in sight before it and those whose place
// in the scrolled content lies in sight after it: each watch keeps that
// place (it moves only with an allocation, which the watch hears), so a
// step costs the rows of about two screens, not every row of the list.
// Likewise one handler hears each parent with a window of its own (a list's
// window holds hundreds of rows), and looks again only when that parent's
// allocation changed: a row rising in a list of the same size costs its
// own watch alone.

#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>
#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <cstddef>
#include <vector>

namespace tandrel::app {

class VisibilityWatch {
 public:
  explicit VisibilityWatch(Gtk::Widget& widget);
  ~VisibilityWatch();
  VisibilityWatch(const VisibilityWatch&) = delete;
  VisibilityWatch& operator=(const VisibilityWatch&) = delete;

  bool visible() const { return visible_; }
  // Emitted when visible() changed.
  sigc::signal<void(bool)>& signal_changed() { return changed_; }

  // Looks again now instead of at the next idle.
  void check();

  // How many times any watch looked (for tests of what a step costs).
  static std::size_t checks();

  // The watches of one scrolled window, and those below one parent with a
  // window of its own (internal).
  class Area;
  class ParentWindow;

 private:
  friend class Area;
  friend class ParentWindow;
  void attach();
  void leaveArea();
  void leaveParents();
  void schedule();
  static int onIdle(void*);

  Gtk::Widget& widget_;
  Area* area_ = nullptr;
  // The place in the area's content, kept by the area while known.
  bool placed_ = false;
  int top_ = 0;
  int height_ = 0;
  bool visible_ = false;
  bool scheduled_ = false;
  std::vector<sigc::connection> own_;
  // Parents with a window of their own, below the scrolled window.
  std::vector<ParentWindow*> parents_;
  sigc::signal<void(bool)> changed_;
};

}  // namespace tandrel::app
