#include "app/utils/clipboard_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <stdexcept>
#include <string>

namespace tandrel::app {

async::Future<void> copyImageToClipboard(matrix::Bytes bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Closed in any case; its error only matters when writing went well.
  const bool read = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) && written;
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!picture) {
    const std::string message = error ? error->message : "Not an image";
    if (error) g_error_free(error);
    g_object_unref(loader);
    throw std::runtime_error("Unable to read the picture: " + message);
  }
  // The clipboard keeps its own reference and offers every image format the
  // loaders can write.
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
  g_object_unref(loader);
  co_return;
}

}  // namespace tandrel::app
