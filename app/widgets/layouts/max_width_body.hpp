#pragma once

// The body of a page: on more than 570 logical pixels of width a card at most
// 570 wide, at the top centre, 32 pixels from every edge; at 570 or less the
// child unchanged. Optionally in a vertical scroll view.

#include <gtkmm/bin.h>

#include <optional>

namespace tandrel::app {

class MaxWidthBody : public Gtk::Bin {
 public:
  static constexpr int kMaxWidth = 570;
  static constexpr int kOuterSpacing = 32;

  MaxWidthBody(Gtk::Widget* child, bool withScrolling = true, std::optional<int> innerPadding = {});

  // Whether the child shows inside the card now.
  bool showsCard() const;

 private:
  class Frame;
  Frame* frame_;
};

}  // namespace tandrel::app
