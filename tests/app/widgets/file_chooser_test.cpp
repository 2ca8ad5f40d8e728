// The desktop's file chooser asked through a page's dialogs on the test
// display: what the chooser offers, what it answers, and the app lock kept
// from coming up while it is shown.

#include "app/widgets/file_chooser.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/app_lock_pause.hpp"
#include "app/widgets/widget_page_dialogs.hpp"
#include "l10n/l10n_languages.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

class FileChooserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the tests need a display";
    Gtk::Main::init_gtkmm_internals();
  }
  void SetUp() override {
    l10n::L10n::install(window, std::make_shared<const l10n::L10nEn>());
    window.add(*context);
    window.show_all();
    // The token holds a null pointer, but a shared_ptr made with a deleter runs it when the last
    // owner lets go, even for null. So pauses goes up when the lock is paused and down when the
    // token is released, and its value is the number of pauses still held.
    setAppLockPause([this](Gtk::Widget&) -> std::shared_ptr<void> {
      ++pauses;
      return std::shared_ptr<void>(nullptr, [this](void*) { --pauses; });
    });
  }
  void TearDown() override {
    // The function installed in SetUp uses this fixture, so it must be gone before the fixture is.
    setAppLockPause({});
    pumpEventQueue();
  }

  // The chooser's dialog on the display (the desktop without a portal).
  GtkFileChooser* shownChooser() {
    GtkFileChooser* found = nullptr;
    runUntil([&] {
      // The caller frees the list but not the windows in it, which GTK owns.
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item; item = item->next) {
        // A dialog can be hidden and still be among the toplevels, so being visible is part of the
        // test. Without it, a chooser that was just answered could be taken for the next one.
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
          found = GTK_FILE_CHOOSER(item->data);
        }
      }
      g_list_free(windows);
      return found != nullptr;
    });
    return found;
  }
  // The chooser answers only once it has read the folder it shows.
  void waitForFolder(GtkFileChooser* chooser) {
    runUntil([&] {
      // GTK returns a copy, or null while there is no folder. It is compared before it is freed.
      gchar* folder = gtk_file_chooser_get_current_folder(chooser);
      const bool there = folder && dir.path() == folder;
      g_free(folder);
      return there;
    });
  }
  // Its Open or Save button, as the user presses it.
  void accept(GtkFileChooser* chooser) {
    // Pressed before the folder is read, the button would bring no answer.
    waitForFolder(chooser);
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
  }
  // Looks once and does not wait, unlike shownChooser(), so that the tests can wait for the
  // chooser to disappear.
  bool chooserShown() {
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = windows; item; item = item->next) {
      shown = shown || (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)));
    }
    g_list_free(windows);
    return shown;
  }

  Gtk::Window window;
  Gtk::Box* context = Gtk::make_managed<Gtk::Box>();
  // Built from *context, so context has to stay declared above it.
  WidgetPageDialogs dialogs{*context};
  testing::TempDir dir;
  int pauses = 0;
};

TEST_F(FileChooserTest, PickingFilesOffersTheFiltersWithTheLockPausedUntilTheChooserAnswers) {
  auto picked = dialogs.pickFiles({.title = "Send image",
                                   .filters = {{.name = "Images", .mimeTypes = {"image/*"}},
                                               {.name = "Text", .patterns = {"*.txt"}}},
                                   .allowMultiple = true});
  auto* chooser = shownChooser();
  EXPECT_EQ(pauses, 1);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Send image");
  // The chooser belongs to the window around the page's widget, though the dialogs were given just
  // the box inside it.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), window.gobj());
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 2u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Images");
  // This frees the list alone; the filters still belong to the chooser.
  g_slist_free(filters);
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // Cancelling is an ordinary answer, an empty list and not an error. The pause must already be
  // over when the answer arrives.
  EXPECT_TRUE(runUntilComplete(picked).empty());
  EXPECT_EQ(pauses, 0) << "the lock's pause ends with the chooser";
}

TEST_F(FileChooserTest, ACancelledChooserGivesNothingAndAClosedPageClosesIt) {
  auto picked = dialogs.pickFiles({.title = "Open file"});
  auto* chooser = shownChooser();
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(runUntilComplete(picked).empty());
  // The first chooser has to be gone before the next part, or shownChooser() could find it instead
  // of the one for saving.
  runUntil([&] { return !chooserShown(); });

  {
    // The scope stands for an open page. Leaving the block ends the work spawned in it while that
    // still awaits the chooser, and this must close the chooser and release the pause with nobody
    // answering.
    async::CancellationScope page;
    page.spawn([this]() -> async::Future<void> { co_await dialogs.chooseSavePath({.title = "Save file"}); });
    // Called for its waiting: the chooser must be up before the scope ends.
    shownChooser();
    EXPECT_EQ(pauses, 1);
  }
  runUntil([&] { return !chooserShown(); });
  EXPECT_EQ(pauses, 0);
}

TEST_F(FileChooserTest, SavingSuggestsTheNameInTheFolderAndAnswersThePathChosen) {
  auto chosen = dialogs.chooseSavePath({.title = "Save file", .suggestedName = "report.pdf", .folder = dir.path()});
  auto* chooser = shownChooser();
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "report.pdf");
  g_free(name);
  // The suggested name is accepted unchanged, so the answer is the folder and "report.pdf" joined.
  // The test puts no file of that name there, so there is nothing to confirm overwriting.
  accept(chooser);
  EXPECT_EQ(runUntilComplete(chosen), dir.path() / "report.pdf");
}

}  // namespace
}  // namespace tandrel::app
