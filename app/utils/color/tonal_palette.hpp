#pragma once

#include <map>

#include "app/utils/color/hct.hpp"

namespace tandrel::app::color {

// One hue and chroma at any tone from 0 (black) to 100 (white).
class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  Argb tone(double tone) const;

 private:
  double hue_;
  double chroma_;
  mutable std::map<double, Argb> cache_;
};

}  // namespace tandrel::app::color
