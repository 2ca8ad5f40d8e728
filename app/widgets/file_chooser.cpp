/*
 * Shows GTK's native file choosers and turns their response into a future. The two public
 * functions supply the settings and the conversion from picked paths to an answer, and show does
 * the rest. Once show returns, the "response" connection owns the shared pointer that keeps the
 * Chooser alive, so disconnecting it destroys the dialog. Both an answer and a dropped future lead
 * to letGo, which disconnects later from the main loop.
 */
#include "app/widgets/file_chooser.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "l10n/l10n.hpp"

namespace tandrel::app {
namespace {

using Paths = std::vector<std::filesystem::path>;

// One shown chooser: the native dialog and the answer it gives once, made
// from the paths picked.
template <class R>
struct Chooser {
  GtkFileChooserNative* native = nullptr;
  async::Completer<R> answer;
  std::function<R(Paths)> make;
  // Nonzero while the signal is connected. letGo swaps it for 0, so an answer followed by a drop
  // schedules only one release.
  gulong handler = 0;

  // Ends the signal's hold on the chooser once the main loop is idle, not
  // inside the dialog's own emission; the last holder destroys the dialog.
  void letGo() {
    if (!handler) return;
    struct Release {
      GtkFileChooserNative* native;
      gulong handler;
    };
    // The callback carries its own reference to the dialog, because disconnecting can destroy the
    // Chooser and release the reference that one held.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* release = static_cast<Release*>(data);
          g_signal_handler_disconnect(release->native, release->handler);
          g_object_unref(release->native);
          delete release;
          return G_SOURCE_REMOVE;
        },
        new Release{GTK_FILE_CHOOSER_NATIVE(g_object_ref(native)), std::exchange(handler, 0)}, nullptr);
  }

  ~Chooser() {
    if (!native) return;
    // Destroying a native dialog hides it but releases no reference, so the unref still has to
    // follow.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  }

  static void responded(GtkNativeDialog* dialog, int response, gpointer data) {
    auto& self = **static_cast<std::shared_ptr<Chooser>*>(data);
    // Stays empty for any response but accept, which is how cancelling reaches make.
    Paths paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
      for (GSList* item = files; item; item = item->next) {
        // Null for a file with no local path; such a file is left out.
        if (gchar* path = g_file_get_path(G_FILE(item->data))) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_slist_free_full(files, g_object_unref);
    }
    if (!self.answer.isCompleted()) self.answer.complete(self.make(std::move(paths)));
    self.letGo();
  }
};

template <class R>
async::Future<R> show(Gtk::Widget& context, GtkFileChooserAction action, const std::string& title,
                      const std::function<void(GtkFileChooser*)>& configure, std::function<R(Paths)> make) {
  using Chooser = Chooser<R>;
  auto l10n = l10n::L10n::of(context);
  GtkWidget* top = gtk_widget_get_toplevel(context.gobj());
  // Copied into strings so that the pointers passed to GTK below stay valid during the call.
  const std::string accept(action == GTK_FILE_CHOOSER_ACTION_SAVE ? l10n->save() : l10n->open());
  const std::string cancel(l10n->cancel());
  auto chooser = std::make_shared<Chooser>();
  chooser->make = std::move(make);
  // A widget outside any window has a toplevel that is no window; the chooser then opens without a
  // parent.
  chooser->native = gtk_file_chooser_native_new(title.c_str(), GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                action, accept.c_str(), cancel.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser->native), TRUE);
  configure(GTK_FILE_CHOOSER(chooser->native));
  // The signal holds the chooser while it is shown; the future's drop ends
  // that hold, and with it the shown dialog.
  chooser->handler = g_signal_connect_data(
      chooser->native, "response", G_CALLBACK(Chooser::responded), new std::shared_ptr<Chooser>(chooser),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Chooser>*>(data); }, GConnectFlags{});
  // The callback is stored with the answer inside the Chooser, so a strong pointer there would
  // make the Chooser keep itself alive.
  std::weak_ptr<Chooser> weak = chooser;
  chooser->answer.onDropped([weak] {
    if (auto self = weak.lock()) self->letGo();
  });
  auto answer = chooser->answer.future();
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser->native));
  return answer;
}

}  // namespace

async::Future<Paths> showFileChooser(Gtk::Widget& context, FilePickQuestion question) {
  // Capturing by reference works because show runs this before it returns.
  auto configure = [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_select_multiple(chooser, question.allowMultiple);
    // The answer is made of filesystem paths, so places without one are not offered.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& filter : question.filters) {
      GtkFileFilter* made = gtk_file_filter_new();
      gtk_file_filter_set_name(made, filter.name.c_str());
      for (const auto& type : filter.mimeTypes) gtk_file_filter_add_mime_type(made, type.c_str());
      for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(made, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, made);  // takes the floating reference
    }
  };
  return show<Paths>(context, GTK_FILE_CHOOSER_ACTION_OPEN, question.title, configure,
                     [](Paths paths) { return paths; });
}

async::Future<std::optional<std::filesystem::path>> showSaveChooser(Gtk::Widget& context, SaveQuestion question) {
  using Chosen = std::optional<std::filesystem::path>;
  auto configure = [&](GtkFileChooser* chooser) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (question.folder) gtk_file_chooser_set_current_folder(chooser, question.folder->c_str());
    gtk_file_chooser_set_current_name(chooser, question.suggestedName.c_str());
  };
  return show<Chosen>(context, GTK_FILE_CHOOSER_ACTION_SAVE, question.title, configure, [](Paths paths) -> Chosen {
    // Cancelling leaves no path, which becomes an empty answer.
    if (paths.empty()) return std::nullopt;
    return std::move(paths.front());
  });
}

}  // namespace tandrel::app
