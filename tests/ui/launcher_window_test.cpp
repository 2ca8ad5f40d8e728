#include <gtest/gtest.h>
#include <gtkmm/widget.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/binding.hpp"
#include "engine/view.hpp"
#include "launcher/generated_plugin_registrant.hpp"
#include "launcher/my_application.hpp"

namespace {

using tandrel::engine::Binding;
using tandrel::engine::View;

static_assert(G_APPLICATION_NON_UNIQUE == 32);

struct Observed {
  bool seen = false;
  std::string title;
  int width = 0;
  int height = 0;
  bool headerBar = false;
  std::vector<std::string> arguments;
  bool viewHasFocus = false;
  std::vector<std::string> channels;
};

struct Inspection {
  Observed* observed;
  GtkWindow* window;
};

// Looks at the window once it is shown, then closes it.
void inspectAndClose(gpointer data) {
  std::unique_ptr<Inspection> inspection(static_cast<Inspection*>(data));
  Observed& observed = *inspection->observed;
  GtkWindow* window = inspection->window;
  observed.seen = true;
  observed.title = gtk_window_get_title(window);
  gtk_window_get_default_size(window, &observed.width, &observed.height);
  observed.headerBar = gtk_window_get_titlebar(window) != nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (auto* view = dynamic_cast<View*>(Glib::wrap(child))) {
    observed.arguments = view->project().entrypointArguments();
    observed.viewHasFocus = gtk_window_get_focus(window) == child;
  }
  for (const auto& plugin : tandrel::launcher::nativePlugins()) {
    if (Binding::instance().messenger().hasHandler("tandrel/" + std::string(plugin.name))) {
      observed.channels.emplace_back(plugin.name);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

void windowAdded(GtkApplication*, GtkWindow* window, gpointer observed) {
  g_idle_add_once(&inspectAndClose, new Inspection{static_cast<Observed*>(observed), window});
}

// The whole run in this process: activation from the command line, the
// window as built, then closing it ends the run.
TEST(LauncherWindowTest, RunOpensTheWindowAndEndsWhenItCloses) {
  g_setenv("GTK_CSD", "1", TRUE);
  MyApplication* app = my_application_new();
  EXPECT_STREQ(g_application_get_application_id(G_APPLICATION(app)), "net.vemko.tandrelchat");
  EXPECT_EQ(g_application_get_flags(G_APPLICATION(app)), G_APPLICATION_NON_UNIQUE);

  Observed observed;
  g_signal_connect(app, "window-added", G_CALLBACK(&windowAdded), &observed);

  char program[] = "tandrelchat";
  char first[] = "a";
  char option[] = "--gapplication-service";
  char* argv[] = {program, first, option, nullptr};
  const int status = g_application_run(G_APPLICATION(app), 3, argv);
  g_object_unref(app);

  EXPECT_EQ(status, 0);
  ASSERT_TRUE(observed.seen);
  EXPECT_EQ(observed.title, "TandrelChat");
  EXPECT_EQ(observed.width, 864);
  EXPECT_EQ(observed.height, 720);
  // The test display has no window manager: a plain title, and client-side
  // decorations turned off for the whole process even though "1" was asked.
  EXPECT_FALSE(observed.headerBar);
  EXPECT_STREQ(g_getenv("GTK_CSD"), "0");
  EXPECT_EQ(observed.arguments, (std::vector<std::string>{"a", "--gapplication-service"}));
  EXPECT_TRUE(observed.viewHasFocus);
  EXPECT_EQ(observed.channels.size(), 17u);
  // The plug-ins went with the window's view.
  EXPECT_FALSE(Binding::instance().messenger().hasHandler("tandrel/secure_storage"));
}

}  // namespace
