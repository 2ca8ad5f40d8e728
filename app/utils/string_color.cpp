#include "app/utils/string_color.hpp"

#include <map>

#include <unicode/unistr.h>

namespace tandrel::app {

Color stringColorSeed(std::string_view text) {
  const auto utf16 = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  std::uint64_t sum = 0;
  for (int i = 0; i < utf16.length(); ++i) sum += utf16.charAt(i);
  return HslColor{0.75, static_cast<double>(sum % 12) * 25.5, 1.0, 0.3}.toColor();
}

const color::ColorScheme& stringColorScheme(std::string_view text) {
  // Kept per seed, of which there are twelve: a list of hundreds of names
  // makes each scheme once, not once per name.
  static std::map<color::Argb, color::ColorScheme> cache;
  const color::Argb seed = hexValue(stringColorSeed(text));
  if (auto it = cache.find(seed); it != cache.end()) return it->second;
  return cache.emplace(seed, color::rainbowScheme(seed, color::Brightness::light)).first->second;
}

}  // namespace tandrel::app
