/*
 * Builds the outline from four quarter arcs, clockwise from the top right corner; cairo joins them
 * with the straight sides.
 */
#include "app/utils/rounded_rect.hpp"

#include <algorithm>
#include <cmath>

namespace tandrel::app {

void roundedRectPath(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width, double height,
                     double radius) {
  // The radius stops at half the shorter side: a 40 by 10 box asked for 8 gets 5, so its short
  // ends become half circles.
  const double r = std::clamp(radius, 0.0, std::min(width, height) / 2);
  // Without this, cairo would draw a line from the current point to the first arc.
  cr->begin_new_sub_path();
  cr->arc(x + width - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + width - r, y + height - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + height - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace tandrel::app
