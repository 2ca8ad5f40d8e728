#pragma once

// Lays out the same widgets for the layout mode of its width: one column up
// to and including 840 logical pixels, column mode above 840, three columns
// above 1330. A mode change moves the parts (pages, lists) into the new
// arrangement; nothing in them is rebuilt, so a draft, a scroll position, the
// keyboard focus and the work of their controllers survive a maximised or
// tiled window.

#include <gtkmm/bin.h>

#include <functional>
#include <vector>

namespace tandrel::app {

enum class LayoutMode { oneColumn, column, threeColumn };

LayoutMode layoutModeFor(double width);

class LayoutModeBuilder : public Gtk::Bin {
 public:
  // Gives the arrangement for `mode`: new containers (Gtk::make_managed)
  // holding the parts it shows. A part left out stays alive, unplaced, until
  // an arrangement takes it again.
  using Arrange = std::function<Gtk::Widget*(LayoutMode mode)>;

  // `parts` are managed widgets, shown as they are; the builder keeps them
  // for its life.
  LayoutModeBuilder(std::vector<Gtk::Widget*> parts, Arrange arrange);
  ~LayoutModeBuilder() override;

  // The mode of the last width it was given (one column before that).
  LayoutMode mode() const { return mode_; }
  // Asks for the arrangement again (what it shows changed); the parts move.
  void refresh() { rearrange(); }
  // After each arrangement.
  sigc::signal<void()>& signal_arranged() { return arranged_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  void rearrange();
  // Shows the new containers down to the parts, not into them.
  void showArrangement(GtkWidget* widget);

  // Held by reference count: a part outlives its C++ wrapper's containers.
  std::vector<GtkWidget*> parts_;
  Arrange arrange_;
  LayoutMode mode_ = LayoutMode::oneColumn;
  bool pending_ = false;
  sigc::signal<void()> arranged_;
};

}  // namespace tandrel::app
