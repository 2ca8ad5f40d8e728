// The real program started on an account whose store holds a session made
// on the stateful fake homeserver: "/" leads to the chat list's route.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/utils/client_manager.hpp"
#include "app/utils/preferences_store.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/stateful_homeserver_account.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"

namespace tandrel::testing {
namespace {

class SignedInStartTest : public KeyringAccountsTest {
 protected:
  SignedInStartTest() {
    // The folders and keyring entry the program itself uses.
    auto environment = app::AccountEnvironment::current();
    environment.supportFolder = dir.path() / "data" / "net.vemko.tandrelchat";
    environment.databaseKeyEntry = "database_password";
    own_ = app::AccountEnvironment::install(environment).databaseKeyEntry;
  }
  // The program's key stays for the other programs of the test session.
  ~SignedInStartTest() override {
    auto environment = app::AccountEnvironment::current();
    environment.databaseKeyEntry = own_;
    app::AccountEnvironment::install(environment);
  }

  std::string own_;
  // The program's client uploads its device keys.
  FakeKeyEndpoints keys{hs};
  // Its chat list's account chooser fetches the own profile.
  FakeAccountEndpoints profiles{hs};

  std::string output() const {
    std::ifstream in(dir.path() / "program.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(SignedInStartTest, KeyringAccountsTestASignedInAccountStartsOnItsRooms) {
  const auto name = signedInAccount("program", alice);
  auto preferences = std::make_shared<app::PreferencesStore>(environment().supportFolder / "preferences.json",
                                                             nlohmann::json::object());
  runUntilComplete(preferences->setStringList(std::string(app::ClientManager::clientNamespace), {name}));

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv(launcher, "G_MESSAGES_DEBUG", "TandrelChat", TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", (dir.path() / "data").c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "XDG_CACHE_HOME", (dir.path() / "cache").c_str(), TRUE);
  g_subprocess_launcher_set_stdout_file_path(launcher, (dir.path() / "program.log").c_str());
  g_subprocess_launcher_set_stderr_file_path(launcher, (dir.path() / "program.log").c_str());
  const char* argv[] = {TANDREL_PROGRAM, nullptr};
  GError* error = nullptr;
  GSubprocess* program = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  ASSERT_NE(program, nullptr) << error->message;

  // The fake homeserver answers while the test waits for the program.
  runUntil([&] { return output().find("Showing ") != std::string::npos; }, std::chrono::seconds(60));
  const auto text = output();
  const auto at = text.find("Showing ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.compare(at, 14, "Showing /rooms"), 0) << text;
  EXPECT_NE(text.find("Redirect from / to /rooms"), std::string::npos) << text;
  g_subprocess_force_exit(program);
  g_subprocess_wait(program, nullptr, nullptr);
  g_object_unref(program);
}

}  // namespace
}  // namespace tandrel::testing
