#pragma once

// Hue, chroma and tone: CAM16 hue and chroma with CIE L* as tone. Tone alone
// decides contrast, so a palette is one hue and chroma at several tones.

#include "app/utils/color/cam16.hpp"

namespace tandrel::app::color {

class Hct {
 public:
  static Hct fromArgb(Argb argb);
  // The sRGB colour of exactly this hue and tone with the chroma asked for,
  // or the most chroma sRGB holds there when that is less.
  static Hct from(double hue, double chroma, double tone);

  double hue() const { return hue_; }
  double chroma() const { return chroma_; }
  double tone() const { return tone_; }
  Argb toArgb() const { return argb_; }

 private:
  explicit Hct(Argb argb);

  double hue_ = 0;
  double chroma_ = 0;
  double tone_ = 0;
  Argb argb_ = 0;
};

}  // namespace tandrel::app::color
