#pragma once

// Builds its content for the layout mode of its width: one column up to and
// including 840 logical pixels, column mode above 840, three columns above
// 1330. The content is built again only when the mode changes.

#include <gtkmm/bin.h>

#include <functional>
#include <optional>

namespace tandrel::app {

enum class LayoutMode { oneColumn, column, threeColumn };

LayoutMode layoutModeFor(double width);

class LayoutModeBuilder : public Gtk::Bin {
 public:
  // Gives the content for a mode, made with Gtk::make_managed.
  using Builder = std::function<Gtk::Widget*(LayoutMode mode)>;

  explicit LayoutModeBuilder(Builder builder);

  // The mode of the last width it was given (one column before that).
  LayoutMode mode() const { return mode_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;

 private:
  void rebuild();

  Builder builder_;
  LayoutMode mode_ = LayoutMode::oneColumn;
  bool pending_ = false;
};

}  // namespace tandrel::app
