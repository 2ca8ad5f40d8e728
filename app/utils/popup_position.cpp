/*
 * Turns a widget's place into distances from the overlay's sides, negative where the view sticks
 * out.
 */
#include "app/utils/popup_position.hpp"

#include <gtkmm/widget.h>

namespace tandrel::app {

RelativeRect relativeTo(const Rect& view, const Rect& overlay) {
  // A view at 10,20 sized 30x40 in a 100x200 overlay at 0,0 gives left 10, top 20, right 60,
  // bottom 140.
  return {view.left - overlay.left, view.top - overlay.top,
          (overlay.left + overlay.width) - (view.left + view.width),
          (overlay.top + overlay.height) - (view.top + view.height)};
}

RelativeRect menuAnchorOver(const RelativeRect& view) {
  return {view.left, view.top - 65, view.right + 50, view.bottom};
}

RelativeRect positionFromView(Gtk::Widget& view, Gtk::Widget& overlay) {
  int x = 0;
  int y = 0;
  // Unrealised or unrelated widgets give the view at the overlay's origin.
  view.translate_coordinates(overlay, 0, 0, x, y);
  const Rect placed{x, y, view.get_allocated_width(), view.get_allocated_height()};
  return relativeTo(placed, {0, 0, overlay.get_allocated_width(), overlay.get_allocated_height()});
}

}  // namespace tandrel::app
