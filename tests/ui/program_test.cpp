#include <gio/gio.h>
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/async_test.hpp"

// Starts the real program on the test display, as a user would.
namespace {

using nlohmann::json;
using tandrel::testing::runUntilComplete;
namespace async = tandrel::async;

struct RunResult {
  std::string stdoutText;
  int exitCode = -1;
};

// Runs a helper tool to its end (they return at once or within their own
// time limit) and gives its output.
RunResult runTool(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  RunResult result;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(args.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, &out, nullptr, &status, &error)) {
    ADD_FAILURE() << argv[0] << ": " << error->message;
    g_error_free(error);
    return result;
  }
  result.stdoutText = out ? out : "";
  g_free(out);
  result.exitCode = g_spawn_check_wait_status(status, nullptr) ? 0 : WEXITSTATUS(status);
  return result;
}

// The data folders of one user: a program started with them holds the
// stores it finds there. Every program of a test has its own: on the
// folders of the test session, a start that meets another test's program
// would hand its command line to that one and end.
std::vector<std::pair<std::string, std::string>> userFolders(const std::string& name) {
  const auto home = std::filesystem::temp_directory_path() / ("tandrel-program-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "cache");
  return {{"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CACHE_HOME", (home / "cache").string()}};
}

class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments,
                   const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::vector<const char*> argv{TANDREL_PROGRAM};
    for (const auto& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    g_subprocess_launcher_setenv(launcher, "G_MESSAGES_DEBUG", "TandrelChat", TRUE);
    for (const auto& [name, value] : environment) {
      g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    }
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!process_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // Kept: the process forgets it once it has ended.
    pid_ = g_subprocess_get_identifier(process_);
    lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
  }
  ~Program() {
    // Still running after a failed test: end it and reap it.
    if (process_ && g_subprocess_get_identifier(process_)) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
    }
    if (lines_) g_object_unref(lines_);
    if (process_) g_object_unref(process_);
  }

  const std::string& pid() const { return pid_; }
  // As a crash would: no clean-up runs.
  void kill() { g_subprocess_force_exit(process_); }
  const std::string& output() const { return output_; }

  // Reads the output up to the first line that holds `marker` and gives the
  // rest of that line; fails when the program ends first.
  async::Future<std::string> lineAfter(std::string marker) {
    pending_.emplace();
    marker_ = std::move(marker);
    readLine();
    return pending_->future();
  }

  async::Future<int> exitCode() {
    async::Completer<int> done;
    g_subprocess_wait_async(
        process_, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<async::Completer<int>> done(static_cast<async::Completer<int>*>(data));
          g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
          done->complete(g_subprocess_get_if_exited(G_SUBPROCESS(source))
                             ? g_subprocess_get_exit_status(G_SUBPROCESS(source))
                             : 128 + g_subprocess_get_term_sig(G_SUBPROCESS(source)));
        },
        new async::Completer<int>(done));
    return done.future();
  }

 private:
  void readLine() {
    g_data_input_stream_read_line_async(
        lines_, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Program*>(data);
          gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
          if (!line) {
            self->pending_->completeError(std::runtime_error("The program ended:\n" + self->output_));
            return;
          }
          std::string text(line);
          g_free(line);
          self->output_ += text + "\n";
          if (auto at = text.find(self->marker_); at != std::string::npos) {
            self->pending_->complete(text.substr(at + self->marker_.size()));
          } else {
            self->readLine();
          }
        },
        this);
  }

  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
  std::string pid_;
  std::string output_;
  std::string marker_;
  std::optional<async::Completer<std::string>> pending_;
};

std::string windowOf(const Program& program) {
  // xdotool waits for the window itself; `timeout` bounds that wait. It
  // gives up when another test's window vanishes while it walks the window
  // tree, so it is asked again then.
  RunResult found;
  for (int attempt = 0; attempt < 5; ++attempt) {
    found = runTool({"timeout", "30", "xdotool", "search", "--sync", "--all", "--onlyvisible",
                     "--pid", program.pid(), "--name", "^TandrelChat$"});
    if (found.exitCode == 0 || found.exitCode == 124) break;
  }
  EXPECT_EQ(found.exitCode, 0) << "no window appeared";
  return found.stdoutText.substr(0, found.stdoutText.find('\n'));
}

int geometryValue(const std::string& xwininfo, const std::string& field) {
  auto at = xwininfo.find(field + ": ");
  if (at == std::string::npos) return -1;
  return std::stoi(xwininfo.substr(at + field.size() + 2));
}

// Asks the window to close, as a window manager's close button would.
void requestClose(const std::string& windowId) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window window = std::stoul(windowId);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

TEST(ProgramTest, OpensTheWindowAndHandsTheCommandLineToTheApp) {
  struct Case {
    std::vector<std::string> arguments;
    bool screenshot;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, true},
      {{}, false},
      // Options GApplication or GTK would know go through untouched.
      {{"--help", "--display=:77", "--gapplication-service", "two words"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.arguments).dump());
    Program program(c.arguments, userFolders("window"));
    const auto received = runUntilComplete(program.lineAfter("Entry arguments: "));
    EXPECT_EQ(json::parse(received), json(c.arguments));

    const auto window = windowOf(program);
    ASSERT_FALSE(window.empty()) << program.output();
    const auto info = runTool({"xwininfo", "-id", window}).stdoutText;
    EXPECT_EQ(geometryValue(info, "Width"), 864) << info;
    EXPECT_EQ(geometryValue(info, "Height"), 720) << info;
    const auto name = runTool({"xprop", "-id", window, "_NET_WM_NAME", "WM_NAME"}).stdoutText;
    EXPECT_NE(name.find("_NET_WM_NAME(UTF8_STRING) = \"TandrelChat\""), std::string::npos) << name;
    EXPECT_NE(name.find("WM_NAME(STRING) = \"TandrelChat\""), std::string::npos) << name;

    if (c.screenshot) {
      const auto shot = std::filesystem::current_path() / "tandrelchat-window.png";
      EXPECT_EQ(runTool({"import", "-window", "root", shot.string()}).exitCode, 0);
      EXPECT_GT(std::filesystem::file_size(shot), 0u);
    }

    requestClose(window);
    EXPECT_EQ(runUntilComplete(program.exitCode()), 0) << program.output();
  }
}

TEST(ProgramTest, InstallsTheCatalogueOfTheDesktopsLocaleElseEnglish) {
  const std::pair<const char*, const char*> cases[] = {{"de", "de (catalogue de)"}, {"af", "en (catalogue en)"}};
  for (const auto& [language, chosen] : cases) {
    SCOPED_TRACE(language);
    auto environment = userFolders("locale");
    environment.emplace_back("LANGUAGE", language);
    Program program({}, environment);
    const auto logged = runUntilComplete(program.lineAfter("Locale: "));
    EXPECT_EQ(logged.rfind(chosen, 0), 0u) << logged;
    const auto window = windowOf(program);
    ASSERT_FALSE(window.empty()) << program.output();
    requestClose(window);
    EXPECT_EQ(runUntilComplete(program.exitCode()), 0) << program.output();
  }
}

TEST(ProgramTest, EveryLaunchOnItsOwnStoresIsItsOwnProcessWithItsOwnWindow) {
  Program first({"first"}, userFolders("first"));
  Program second({"second"}, userFolders("second"));
  EXPECT_EQ(json::parse(runUntilComplete(first.lineAfter("Entry arguments: "))), json({"first"}));
  EXPECT_EQ(json::parse(runUntilComplete(second.lineAfter("Entry arguments: "))), json({"second"}));
  const auto firstWindow = windowOf(first);
  const auto secondWindow = windowOf(second);
  ASSERT_FALSE(firstWindow.empty());
  ASSERT_FALSE(secondWindow.empty());
  EXPECT_NE(firstWindow, secondWindow);
  requestClose(secondWindow);
  EXPECT_EQ(runUntilComplete(second.exitCode()), 0) << second.output();
  requestClose(firstWindow);
  EXPECT_EQ(runUntilComplete(first.exitCode()), 0) << first.output();
}

TEST(ProgramTest, ASecondStartHandsItsCommandLineToTheHolderOfTheStoresAndExits) {
  const auto folders = userFolders("handover");
  Program first({}, folders);
  // No account: "/" leads to the intro page.
  EXPECT_EQ(runUntilComplete(first.lineAfter("Showing ")).rfind("/home\x1B", 0), 0u);
  const auto window = windowOf(first);
  ASSERT_FALSE(window.empty()) << first.output();

  struct Case {
    std::vector<std::string> arguments;
    std::string heard;
  };
  const std::vector<Case> cases = {
      {{"matrix:roomid/abc:example.org"}, "Redirect from matrix:roomid/abc:example.org to /rooms/!abc:example.org"},
      {{}, "A later start handed over 0 arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.arguments).dump());
    Program second(c.arguments, folders);
    EXPECT_EQ(runUntilComplete(second.exitCode()), 0) << second.output();
    EXPECT_EQ(second.output().find("Showing "), std::string::npos) << second.output();
    runUntilComplete(first.lineAfter(c.heard));
  }
  requestClose(window);
  EXPECT_EQ(runUntilComplete(first.exitCode()), 0) << first.output();

  // Once the holder is gone, a start runs as before; a killed holder leaves
  // no lock behind either.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Program next({}, folders);
    EXPECT_EQ(runUntilComplete(next.lineAfter("Showing ")).rfind("/home\x1B", 0), 0u);
    next.kill();
    runUntilComplete(next.exitCode());
  }
}

}  // namespace
