/*
 * Runs the GTK application and builds its window. The command line handler comes first: it stores
 * the arguments in the instance, registers the application, which triggers startup, and then
 * activates it. Activation chooses the title bar, passes the stored arguments to the engine
 * project, puts the view into the window and registers the plug-ins before the window is shown.
 * The stored arguments live until dispose.
 */
#include "launcher/my_application.hpp"

#include <string>
#include <vector>

// The gtkmm headers of the view come before Xlib's macros.
#include "engine/project.hpp"
#include "engine/view.hpp"
#include "launcher/generated_plugin_registrant.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tandrel::launcher {

TitleBarChoice chooseTitleBar(std::optional<std::string_view> gtkCsd, ScreenKind screen,
                              std::optional<std::string_view> windowManagerName) {
  // Unset and "1" both accept the header bar; any other value declines it, even an empty one.
  const bool csdDeclined = gtkCsd && *gtkCsd != "1";
  // The user's variable has no say here: GTK_CSD=1 under another window manager still gives a
  // plain title. A name that is nothing compares unequal as well and takes this branch.
  if (screen == ScreenKind::x11 && windowManagerName != std::optional<std::string_view>("GNOME Shell")) {
    return {.headerBar = false, .declineCsdInEnv = true};
  }
  return {.headerBar = !csdDeclined, .declineCsdInEnv = false};
}

}  // namespace tandrel::launcher

namespace {

constexpr const char* kTitle = "TandrelChat";
constexpr int kDefaultWidth = 864;
constexpr int kDefaultHeight = 720;

tandrel::launcher::ScreenKind screenKind(GdkScreen* screen) {
  if (!screen) return tandrel::launcher::ScreenKind::none;
#ifdef GDK_WINDOWING_X11
  // The macro only tells that GDK was built with X11 support; the same build may run on Wayland,
  // so the screen itself is asked.
  if (GDK_IS_X11_SCREEN(screen)) return tandrel::launcher::ScreenKind::x11;
#endif
  return tandrel::launcher::ScreenKind::other;
}

// The view points at text GDK owns, so use it at once instead of keeping it.
std::optional<std::string_view> windowManagerName(GdkScreen* screen) {
#ifdef GDK_WINDOWING_X11
  if (screen && GDK_IS_X11_SCREEN(screen)) {
    // GDK answers "unknown" when it cannot read the name, which is not
    // GNOME Shell either.
    if (const char* name = gdk_x11_screen_get_window_manager_name(screen)) return name;
  }
#else
  (void)screen;
#endif
  return std::nullopt;
}

}  // namespace

struct _MyApplication {
  // Must stay the first member: GObject casts between this struct and its parent by address.
  GtkApplication parent_instance;
  // The command line less the program name; null until it is handled.
  char** arguments;
};

// Generates my_application_get_type and my_application_parent_class, and finds the init and
// class_init functions below by their names.
G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));

  const char* gtkCsd = g_getenv("GTK_CSD");
  GdkScreen* screen = gtk_window_get_screen(window);
  const auto choice = tandrel::launcher::chooseTitleBar(
      gtkCsd ? std::optional<std::string_view>(gtkCsd) : std::nullopt, screenKind(screen),
      windowManagerName(screen));
  // Overwriting the variable can invalidate the pointer in gtkCsd, so that must not be read from
  // here on.
  if (choice.declineCsdInEnv) g_setenv("GTK_CSD", "0", TRUE);
  gtk_window_set_title(window, kTitle);
  if (choice.headerBar) {
    GtkHeaderBar* headerBar = GTK_HEADER_BAR(gtk_header_bar_new());
    gtk_widget_show(GTK_WIDGET(headerBar));
    gtk_header_bar_set_title(headerBar, kTitle);
    gtk_header_bar_set_show_close_button(headerBar, TRUE);
    // GTK expects a custom title bar before the window is realized, hence before it is shown.
    gtk_window_set_titlebar(window, GTK_WIDGET(headerBar));
  }
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);

  auto project = tandrel::engine::Project::create();
  std::vector<std::string> arguments;
  // A null array and one holding only its terminator both give an empty list.
  for (char** argument = self->arguments; argument && *argument; ++argument) {
    arguments.emplace_back(*argument);
  }
  project->setEntrypointArguments(std::move(arguments));

  auto* view = tandrel::engine::View::create(project);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->gobj()));
  tandrel::launcher::registerPlugins(*view);

  gtk_widget_show(GTK_WIDGET(window));
  gtk_widget_show(GTK_WIDGET(view->gobj()));
  gtk_widget_grab_focus(GTK_WIDGET(view->gobj()));
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                   int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  // The program name is not handed over.
  g_strfreev(self->arguments);
  // {"app", "--x"} is stored as {"--x"}. An empty command line gets an array of just the
  // terminator, which g_strfreev can release like the others.
  self->arguments = (*arguments)[0] ? g_strdupv(*arguments + 1) : g_new0(gchar*, 1);

  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    g_error_free(error);
    *exit_status = 1;
    return TRUE;
  }

  g_application_activate(application);
  *exit_status = 0;
  // TRUE tells GApplication that the command line is dealt with, so it does not parse or activate
  // a second time.
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  // GTK is initialised in the parent's startup, so this call must stay.
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
}

static void my_application_shutdown(GApplication* application) {
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // Dispose can run more than once; clearing the field keeps a second run from freeing the array
  // again.
  g_clear_pointer(&self->arguments, g_strfreev);
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
}

// GObject zeroes new instances, so arguments starts out null without any work here.
static void my_application_init(MyApplication*) {}

MyApplication* my_application_new() {
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id",
                                     "net.vemko.tandrelchat", "flags", G_APPLICATION_NON_UNIQUE,
                                     nullptr));
}
