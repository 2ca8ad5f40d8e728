/*
 * Finds the colour of a tone through Hct on first use and answers repeats of that tone from the
 * cache.
 */
#include "app/utils/color/tonal_palette.hpp"

namespace tandrel::app::color {

Argb TonalPalette::tone(double tone) const {
  if (auto it = cache_.find(tone); it != cache_.end()) return it->second;
  const Argb argb = Hct::from(hue_, chroma_, tone).toArgb();
  cache_.emplace(tone, argb);
  return argb;
}

}  // namespace tandrel::app::color
