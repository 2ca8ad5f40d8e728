/*
 * Checks how a View ties the launcher's window to the app behind Binding: it starts the entry
 * point with the project's arguments, shows the root widget given to runApp, passes keyboard focus
 * on and holds plugin channels. Each test puts a new view in its own window, then acts through the
 * one shared Binding, which finds the view by itself. Since that Binding outlives the tests, what
 * a test sets on it has to be undone afterwards. Work the view leaves to the main loop happens
 * only when a test pumps the event queue.
 */
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/binding.hpp"
#include "engine/view.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/window_keys.hpp"

namespace tandrel::engine {
namespace {

using nlohmann::json;
using testing::pumpEventQueue;
using testing::runUntilComplete;

class ViewTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite; without a display the assertion returns early, before Binding
  // is set up.
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    Binding::ensureInitialized();
  }
  // An entry point may capture a test's locals by reference, as the first test's does with
  // started, so it must not survive into the next test.
  void TearDown() override { Binding::setEntryPoint(nullptr); }

  std::shared_ptr<Project> project(std::vector<std::string> arguments) {
    auto p = std::make_shared<Project>("/opt/bundle");
    p->setEntrypointArguments(std::move(arguments));
    return p;
  }
};

TEST_F(ViewTest, StartsTheEntryPointWithTheProjectsArgumentsOnceTheLoopRuns) {
  std::vector<std::vector<std::string>> started;
  Binding::setEntryPoint([&](std::vector<std::string> arguments) {
    started.push_back(std::move(arguments));
    return async::readyFuture();
  });
  Gtk::Window window;
  auto* view = View::create(project({"a", "b", "--help"}));
  window.add(*view);
  EXPECT_TRUE(started.empty()) << "started before the launcher finished setting up";
  pumpEventQueue();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"a", "b", "--help"}));
  // A second round of the loop would reveal a start that was queued twice.
  pumpEventQueue();
  EXPECT_EQ(started.size(), 1u) << "started twice";
}

TEST_F(ViewTest, TheAppsRootWidgetFillsTheView) {
  Gtk::Window window;
  auto* view = View::create(project({}));
  window.add(*view);
  auto* first = Gtk::make_managed<Gtk::Label>("first");
  Binding::instance().runApp(first);
  EXPECT_EQ(view->get_child(), first);
  // The test never shows the label itself, so runApp must have done it.
  EXPECT_TRUE(first->get_visible());
  auto* second = Gtk::make_managed<Gtk::Box>();
  Binding::instance().runApp(second);
  EXPECT_EQ(view->get_child(), second);
}

TEST_F(ViewTest, TabMovesThroughTheAppsControlsOnceTheyAreIn) {
  // As the launcher does: the window shown with the view focused, before the
  // app has put anything in.
  Gtk::Window window;
  auto* view = View::create(project({}));
  window.add(*view);
  view->show();
  window.show();
  view->grab_focus();
  testing::focusWindow(window);
  EXPECT_EQ(window.get_focus(), view);
  auto* controls = Gtk::make_managed<Gtk::Box>();
  auto* first = Gtk::make_managed<Gtk::Button>("first");
  auto* second = Gtk::make_managed<Gtk::Button>("second");
  controls->add(*first);
  controls->add(*second);
  Binding::instance().runApp(controls);
  pumpEventQueue();
  // The third Tab goes from the last button back to the first, which shows that the view is no
  // longer a stop of its own.
  for (auto* control : {first, second, first}) {
    testing::pressKey(window, GDK_KEY_Tab);
    EXPECT_EQ(window.get_focus(), control) << control->get_label();
  }
}

TEST_F(ViewTest, PluginChannelsLiveAsLongAsTheView) {
  auto& messenger = Binding::instance().messenger();
  {
    // The window lives only in this block; leaving it destroys the view too, and the handler must
    // go with it.
    Gtk::Window window;
    auto* view = View::create(project({}));
    window.add(*view);
    auto registrar = view->registrarForPlugin("probe");
    EXPECT_EQ(registrar->pluginName(), "probe");
    EXPECT_EQ(registrar->view(), view);
    // Answers with the method's own name, so getting "ping" back proves that the call reached this
    // handler.
    registrar->setMethodCallHandler("tandrel/probe", [](const MethodCall& call) {
      return async::Future<json>::value(call.method);
    });
    registrar.reset();  // the registry keeps its own
    EXPECT_EQ(runUntilComplete(messenger.invoke("tandrel/probe", "ping")), "ping");
  }
  EXPECT_FALSE(messenger.hasHandler("tandrel/probe"));
  Gtk::Box unshown;
  EXPECT_THROW(Binding::instance().runApp(&unshown), async::StateError) << "no view any more";
}

}  // namespace
}  // namespace tandrel::engine
