/*
 * Wraps GLib's markup escaping, passing the length explicitly since a string_view need not be
 * null-terminated.
 */
#include "app/utils/markup_escape.hpp"

#include <glib.h>

namespace tandrel::app {

std::string escapeMarkup(std::string_view text) {
  gchar* out = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string result(out);
  g_free(out);
  return result;
}

}  // namespace tandrel::app
