/*
 * Copies a text to the GTK clipboard, then confirms it in the snack bar host found from the
 * widget, or in the log when there is none.
 */
#include "app/utils/quorvel_share.hpp"

#include <gtk/gtk.h>

#include "app/widgets/snack_bar_host.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {

void QuorvelShare::share(Gtk::Widget& context, const std::string& text, bool /*copyOnly*/) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  const std::string copied(l10n::L10n::of(context)->copiedToClipboard());
  if (auto* host = SnackBarHost::of(context)) {
    host->showSnackBar(copied);
  } else {
    matrix::Logs::instance().i(copied);
  }
}

}  // namespace tandrel::app
