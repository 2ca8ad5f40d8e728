/*
 * Sends a link to the opener set by setLinkOpener, or else to the desktop's application. The
 * scheme test belongs to the desktop path; a set opener receives the address as it is.
 */
#include "app/utils/link_opening.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {
namespace {

void openWithDesktop(Gtk::Widget& context, const std::string& address) {
  if (!opensByDefault(address)) {
    matrix::Logs::instance().w("Not opening a link of this scheme");
    return;
  }
  GtkWidget* top = gtk_widget_get_toplevel(context.gobj());
  GError* error = nullptr;
  // For a widget outside a window GTK returns its topmost ancestor, which is no window, so the
  // link then opens without a parent.
  if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, address.c_str(), GDK_CURRENT_TIME,
                              &error)) {
    matrix::Logs::instance().w("Unable to open a link", std::string(error->message));
    g_error_free(error);
  }
}

LinkOpener& slot() {
  static LinkOpener opener;
  return opener;
}

}  // namespace

bool opensByDefault(std::string_view address) {
  const std::string text(address);
  gchar* scheme = g_uri_parse_scheme(text.c_str());
  // Text without a scheme, such as "example.org/page", is refused here.
  if (!scheme) return false;
  const bool allowed = g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
                       g_ascii_strcasecmp(scheme, "mailto") == 0;
  g_free(scheme);
  return allowed;
}

void openLink(Gtk::Widget& context, const std::string& address) {
  if (const auto& opener = slot()) {
    opener(context, address);
  } else {
    openWithDesktop(context, address);
  }
}

void setLinkOpener(LinkOpener opener) { slot() = std::move(opener); }

}  // namespace tandrel::app
