#pragma once

// A colour scheme derived from a name, the same for the same name.

#include <string_view>

#include "app/utils/color/color_scheme.hpp"
#include "app/utils/color_value.hpp"

namespace tandrel::app {

// The seed of a name: one of twelve hues, 25.5 degrees apart, by the sum of
// the name's UTF-16 code units.
Color stringColorSeed(std::string_view text);

// The light rainbow scheme of that seed; kept per seed for the life of the
// process. UI loop only.
const color::ColorScheme& stringColorScheme(std::string_view text);

}  // namespace tandrel::app
