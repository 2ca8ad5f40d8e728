// A window that opens the shared dialogs and the loading dialog from buttons
// and shows what they answered in its "result" label, for the accessibility
// test script to click through. Failures nobody caught are counted in the
// "errors" label.

#include <glib.h>
#include <gtkmm/application.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <stdexcept>
#include <string>

#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/adaptive_dialogs/show_ok_cancel_alert_dialog.hpp"
#include "app/widgets/adaptive_dialogs/show_text_input_dialog.hpp"
#include "app/widgets/future_loading_dialog.hpp"
#include "app/widgets/page.hpp"
#include "l10n/l10n.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/utils/async/async.hpp"

namespace tandrel::app {
namespace {

// Windows with a parent window that were mapped since the last load began. `countDialogMaps`
// raises it and `load` resets it, so a load can tell whether its dialog ever appeared.
int dialogWindowsMapped = 0;

// Each button starts one scenario, and its outcome ends up in one of two labels: answers go to
// `result_` through `show`, uncaught failures to `errors_` through `countError`.
class DemoPage : public PageView {
 public:
  DemoPage() {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    result_->set_name("result");
    errors_->set_name("errors");
    column->pack_start(*result_);
    column->pack_start(*errors_);
    button(*column, "Ask", [this] {
      spawn([this]() -> async::Future<void> {
        auto answer = co_await showOkCancelAlertDialog(*this, {.title = "Leave the room?", .message = "You can come back."});
        // An empty answer means the dialog closed without a choice, which is kept apart from a
        // pressed cancel button.
        show(!answer ? "dismissed" : *answer == OkCancelResult::ok ? "ok" : "cancel");
      });
    });
    button(*column, "Name", [this] {
      spawn([this]() -> async::Future<void> {
        auto text = co_await showTextInputDialog(
            *this, {.title = "Your address",
                    .maxLines = 1,
                    .validator = [](const std::string& t) -> std::optional<std::string> {
                      // The validator returns the complaint, or nullopt to accept: "alice" is
                      // turned down, "alice@home" passes.
                      if (t.find('@') == std::string::npos) return "Needs an @";
                      return std::nullopt;
                    }});
        show(text ? "text:" + *text : "dismissed");
      });
    });
    button(*column, "Quick load", [this] { load(std::chrono::milliseconds(100), false); });
    // Long enough for the test to find the dialog on a loaded machine, where
    // listing windows over the accessibility bus can take seconds.
    button(*column, "Slow load", [this] { load(std::chrono::milliseconds(8000), false); });
    button(*column, "Failing load", [this] { load(std::chrono::milliseconds(0), true); });
    button(*column, "Throw in timer", [this] {
      // Held in a member so that the timer outlives the click handler. It throws from the main
      // loop, where no coroutine is there to take the error.
      timer_ = async::Timer(std::chrono::milliseconds(10), [] { throw std::runtime_error("timer broke"); });
    });
    // Throws inside a signal handler, from where glibmm hands the exception to its registered
    // exception handlers.
    button(*column, "Throw in handler", [] { throw std::runtime_error("handler broke"); });
    // The application was run with this window, so hiding it ends the run.
    button(*column, "Quit", [this] { get_toplevel()->hide(); });
    add(*column);
    show_all();
  }

  // Called by the handler that `main` sets. The running count makes a repeated failure visible, as
  // "errors:1 x" turns into "errors:2 x".
  void countError(const std::string& what) {
    errors_->set_text("errors:" + std::to_string(++errorCount_) + " " + what);
  }

 private:
  void button(Gtk::Box& column, const std::string& label, std::function<void()> fn) {
    auto* b = Gtk::make_managed<Gtk::Button>(label);
    b->signal_clicked().connect(fn);
    column.pack_start(*b);
  }

  void show(const std::string& text) { result_->set_text(text); }

  // Serves the three load buttons. The label reads "loading" first, then for example "value:7
  // dialogs:1" on success, or "error:" with the description and the same count on failure.
  void load(std::chrono::milliseconds after, bool fail) {
    show("loading");
    // Reset before the coroutine starts, so dialogs from earlier clicks are left out.
    dialogWindowsMapped = 0;
    spawn([this, after, fail]() -> async::Future<void> {
      auto result = co_await showFutureLoadingDialog<int>(
          *this, {.future = [after, fail]() -> async::Future<int> {
            co_await async::delay(after);
            // `fail` is read from the closure after the wait, so the closure has to live until
            // this coroutine ends.
            if (fail) throw std::runtime_error("boom");
            co_return 7;
          }});
      // Read only after the await, so that it covers the whole load.
      const auto dialogs = " dialogs:" + std::to_string(dialogWindowsMapped);
      if (result.isValue()) {
        show("value:" + std::to_string(result.result()) + dialogs);
      } else {
        show("error:" + UncaughtErrors::describe(result.error()) + dialogs);
      }
    });
  }

  Gtk::Label* result_ = Gtk::make_managed<Gtk::Label>("none");
  Gtk::Label* errors_ = Gtk::make_managed<Gtk::Label>("errors:0");
  int errorCount_ = 0;
  async::Timer timer_;
};

// An emission hook sees the "map" signal of every widget, so it has to pick: only a window that is
// transient for another counts. The main window has no such parent and is left out.
gboolean countDialogMaps(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  auto* widget = g_value_get_object(&values[0]);
  if (GTK_IS_WINDOW(widget) && gtk_window_get_transient_for(GTK_WINDOW(widget))) ++dialogWindowsMapped;
  // TRUE keeps the hook in place; FALSE would remove it after the first emission.
  return TRUE;
}

}  // namespace
}  // namespace tandrel::app

int main(int argc, char** argv) {
  using namespace tandrel;
  g_set_prgname("frame_demo");
  // NON_UNIQUE makes each start run on its own instead of handing over to an instance already
  // running.
  auto application = Gtk::Application::create(argc, argv, "net.vemko.tandrelchat.framedemo",
                                              Gio::APPLICATION_NON_UNIQUE);
  app::UncaughtErrors::install();
  Gtk::Window window;
  window.set_title("Frame demo");
  window.set_default_size(600, 500);
  // Away from the corner where other tests on the display open their windows,
  // so the key that dismisses a dialog reaches it.
  window.move(660, 480);
  auto* page = Gtk::make_managed<app::DemoPage>();
  // Set once the page exists, because the handler keeps a bare pointer to it. The window holds the
  // page, so the pointer is good while the window keeps it.
  app::UncaughtErrors::setHandler([page](std::exception_ptr error) {
    page->countError(app::UncaughtErrors::describe(error));
  });
  l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
  window.add(*page);
  // g_signal_lookup finds "map" only after the GtkWidget class is set up, which making the window
  // has done. One hook on the base class covers all widgets, dialogs included.
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, &app::countDialogMaps, nullptr,
                             nullptr);
  return application->run(window);
}
