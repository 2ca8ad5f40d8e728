/*
 * Formats a byte count as short text, picking the unit by size and writing the number
 * independently of the locale.
 */
#include "app/utils/size_string.hpp"

#include <glib.h>

#include <cmath>

namespace tandrel::app {

std::string sizeString(double bytes) {
  if (bytes < 1000) return std::to_string(static_cast<long long>(std::round(bytes))) + " Bytes";
  struct Unit {
    double size;
    const char* name;
  };
  constexpr Unit units[] = {{1e3, " KB"}, {1e6, " MB"}, {1e9, " GB"}};
  // Chosen from the unrounded size: 999960 bytes stay in KB and read "1000.0 KB". GB is the
  // largest unit, so 1e12 bytes read "1000.0 GB".
  const auto& unit = bytes < 1e6 ? units[0] : bytes < 1e9 ? units[1] : units[2];
  // A point whatever the locale's decimal separator.
  char number[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_formatd(number, sizeof number, "%.1f", bytes / unit.size);
  return number + std::string(unit.name);
}

}  // namespace tandrel::app
