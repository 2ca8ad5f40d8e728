/*
 * Checks the url launching plugin through its messenger channel: bad_arguments for text that is
 * not a URI, false for a scheme nobody handles, and true for one whose handler then receives the
 * address. For the last, the suite writes a shell script and a desktop entry for a scheme made
 * from the process id, and the test waits for the file the script leaves. These files are
 * installed only when TANDREL_IN_SESSION is set, and before the first launch, as SetUpTestSuite
 * runs ahead of the tests.
 */
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/messenger.hpp"
#include "engine/plugin_registrar.hpp"
#include "plugins/url_launching/url_launching_plugin.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::plugins {
namespace {

using nlohmann::json;
using testing::runUntilComplete;

// A scheme of this process's own, with a handler that writes the address it
// gets into a file.
struct Handler {
  std::string scheme = "tandreltest" + std::to_string(getpid());
  std::filesystem::path work = std::filesystem::path(g_get_tmp_dir()) / ("url-launch-" + scheme);
  std::filesystem::path received = work / "received";
  std::filesystem::path desktopFile;

  // Before GIO first reads the desktop's handlers in this process.
  void install() {
    std::filesystem::create_directories(work);
    const auto script = work / "handler.sh";
    {
      std::ofstream out(script);
      // The address goes to "partial" first and is then renamed, so "received" appears only once
      // it is whole. printf '%s' adds no newline, which would break the exact comparison.
      out << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (work / "partial").string() << "'\nmv '"
          << (work / "partial").string() << "' '" << received.string() << "'\n";
    }
    // The desktop entry runs the script directly, so it needs the execute bit that a new ofstream
    // file lacks.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const auto applications = std::filesystem::path(g_get_user_data_dir()) / "applications";
    std::filesystem::create_directories(applications);
    const std::string id = scheme + "-handler.desktop";
    desktopFile = applications / id;
    // GIO puts the address in place of %u, and the script sees it as $1. For process 4242 the type
    // is x-scheme-handler/tandreltest4242.
    std::ofstream(desktopFile) << "[Desktop Entry]\nType=Application\nName=Test handler\n"
                                  "NoDisplay=true\nExec="
                               << script.string() << " %u\nMimeType=x-scheme-handler/" << scheme << ";\n";
    // Read by GIO from the data folder's applications too. Test processes
    // run in parallel and share it, so each only appends its own scheme (one
    // small append is atomic) and nobody removes it; the session's scratch
    // folder goes away at the end.
    std::ofstream(applications / "mimeapps.list", std::ios::app)
        << "[Default Applications]\nx-scheme-handler/" << scheme << "=" << id << "\n";
  }
  void remove() {
    // The error_code overloads don't throw, so a file that is already gone does not upset the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove(desktopFile, ignored);
    std::filesystem::remove_all(work, ignored);
  }
};

class UrlLaunchingPluginTest : public ::testing::Test {
 protected:
  // Installs a desktop handler: only inside the private test session, never
  // in a developer's own desktop.
  static bool inSession() { return g_getenv("TANDREL_IN_SESSION") != nullptr; }
  static void SetUpTestSuite() {
    if (inSession()) handler().install();
  }
  static void TearDownTestSuite() {
    if (inSession()) handler().remove();
  }
  static Handler& handler() {
    // One instance for the whole suite, so installing, testing and removing use the same paths.
    static Handler instance;
    return instance;
  }

  void SetUp() override { registerUrlLaunchingPlugin(registrar); }

  async::Future<json> launch(const std::string& url) {
    return messenger.invoke("tandrel/url_launching", "launch", {{"url", url}});
  }

  engine::Messenger messenger;
  engine::PluginRegistrar registrar{"url_launching", messenger, nullptr};
};

TEST_F(UrlLaunchingPluginTest, RefusesWhatIsNotAUri) {
  // The last one has a scheme but an unclosed IPv6 bracket, so finding a scheme is not enough to
  // accept a text.
  for (const std::string url : {"", "no scheme here", "http://[::1/"}) {
    try {
      runUntilComplete(launch(url));
      ADD_FAILURE() << "launched \"" << url << "\"";
    } catch (const engine::ChannelException& e) {
      EXPECT_EQ(e.code(), "bad_arguments");
    }
  }
}

TEST_F(UrlLaunchingPluginTest, AnswersFalseWhenNothingHandlesTheScheme) {
  EXPECT_EQ(runUntilComplete(launch("tandrelnobody" + std::to_string(getpid()) + ":nobody-home")), false);
}

TEST_F(UrlLaunchingPluginTest, HandsTheAddressToTheDefaultHandler) {
  if (!inSession()) GTEST_SKIP() << "needs the private test session";
  const auto& h = handler();
  async::Completer<void> arrived;
  GFile* folder = g_file_new_for_path(h.work.c_str());
  // Watching starts before the launch, so the script's rename cannot slip by unseen.
  GFileMonitor* monitor = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  ASSERT_NE(monitor, nullptr);
  struct Watch {
    async::Completer<void>* arrived;
    std::filesystem::path received;
  } watch{&arrived, h.received};
  g_signal_connect(monitor, "changed",
                   G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
                     auto* w = static_cast<Watch*>(data);
                     // One launch causes several events in the folder. The file itself is looked
                     // for, whatever the event, and the completer is completed only once.
                     if (!w->arrived->isCompleted() && std::filesystem::exists(w->received)) {
                       w->arrived->complete();
                     }
                   }),
                   &watch);

  // The "&", "=" and "%20" must come back byte for byte, neither decoded nor escaped again.
  const std::string url = h.scheme + "://open/room?via=example.org&x=%20y";
  const bool launched = runUntilComplete(launch(url)).get<bool>();
  EXPECT_TRUE(launched);
  // The script runs in a process of its own and may finish after the launch has answered. A failed
  // launch is not waited for, as no file would come.
  if (launched) runUntilComplete(arrived.future(), std::chrono::seconds(30));
  g_file_monitor_cancel(monitor);
  g_object_unref(monitor);
  g_object_unref(folder);

  std::ifstream in(h.received);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, url);
}

}  // namespace
}  // namespace tandrel::plugins
