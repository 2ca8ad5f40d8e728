#include "app/utils/string_color.hpp"

#include <map>
#include <string>

#include <unicode/unistr.h>

namespace tandrel::app {

Color stringColorSeed(std::string_view text) {
  const auto utf16 = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  std::uint64_t sum = 0;
  for (int i = 0; i < utf16.length(); ++i) sum += utf16.charAt(i);
  return HslColor{0.75, static_cast<double>(sum % 12) * 25.5, 1.0, 0.3}.toColor();
}

const color::ColorScheme& stringColorScheme(std::string_view text) {
  static std::map<std::string, color::ColorScheme, std::less<>> cache;
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  const auto scheme = color::rainbowScheme(hexValue(stringColorSeed(text)), color::Brightness::light);
  return cache.emplace(std::string(text), scheme).first->second;
}

}  // namespace tandrel::app
