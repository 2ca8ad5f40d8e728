#pragma once

// Where a popup menu opens: the view's rectangle relative to the overlay that
// hosts popups, as distances from the overlay's four sides.

namespace Gtk {
class Widget;
}

namespace tandrel::app {

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct RelativeRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const RelativeRect&) const = default;
};

// Both rectangles in the same coordinates.
RelativeRect relativeTo(const Rect& view, const Rect& overlay);

// Where a menu over a tapped element opens: from 65 above its top-left
// corner to 50 left of its bottom-right corner.
RelativeRect menuAnchorOver(const RelativeRect& view);

// The view's allocation translated into the overlay's coordinates.
RelativeRect positionFromView(Gtk::Widget& view, Gtk::Widget& overlay);

}  // namespace tandrel::app
