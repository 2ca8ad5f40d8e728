#pragma once

// A rectangle with round corners as a new sub-path of `cr`, for the shapes
// the app draws itself (bubbles, dots, placeholders).

#include <cairomm/context.h>

namespace tandrel::app {

void roundedRectPath(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width, double height,
                     double radius);

}  // namespace tandrel::app
