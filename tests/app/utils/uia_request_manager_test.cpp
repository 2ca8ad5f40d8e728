// The answers to interactive authentication, for two accounts on two
// stateful homeservers: a password change under interactive auth on the
// account that is not active, with the prompts answered by a script.

#include "app/utils/uia_request_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/utils/app_lifecycle.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/uia_request.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_account.hpp"

namespace tandrel::app {
namespace {

using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;

// Two accounts, each on a homeserver of its own, share one manager. Alice is active while Bob
// makes the requests, so a prompt or an answer that followed the active account would turn up on
// the wrong side.
class UiaRequestManagerTest : public ::testing::Test {
 protected:
  UiaRequestManagerTest() {
    testing::signInWithoutRequest(aliceAccount.client(), aliceServer, alice);
    testing::signInWithoutRequest(bobAccount.client(), bobServer, bob);
    // The handlers are filled before the state is constructed with them.
    manager->install(handlers);
    state = std::make_shared<MatrixState>(
        std::vector<std::shared_ptr<matrix::Client>>{aliceAccount.shared(), bobAccount.shared()}, nullptr, handlers);
    state->setActiveClient(aliceAccount.shared());
    // The lifecycle is a single instance shared by the tests, so its state has to be set afresh
    // for each of them.
    AppLifecycle::instance().set(AppLifecycleState::resumed);
  }
  ~UiaRequestManagerTest() override {
    // The state goes first, and the queue is then pumped while the servers, clients and dialogs
    // still exist, so work that is still queued finds what it refers to.
    state.reset();
    pumpEventQueue();
  }

  // Bob changes his password under interactive auth, as an account action
  // of the client would run its request (the client keeps the last request
  // it published, so the request holds no share of it).
  async::Future<void> bobChangesPassword() {
    auto* client = &bobAccount.client();
    // The callback runs once for each attempt, with the auth data of that attempt, so it must be
    // able to start the same request again.
    return client->uiaRequestBackground([client](std::shared_ptr<const matrix::AuthenticationData> auth) {
      return client->changePassword("new password", std::move(auth));
    });
  }

  // The password-change requests a server received, by their "auth".
  static std::vector<nlohmann::json> authsSentTo(testing::StatefulHomeserver& server) {
    std::vector<nlohmann::json> auths;
    for (const auto& request : server.scripted().requests()) {
      if (request.method != "POST" || request.decodedPath() != "/_matrix/client/v3/account/password") continue;
      // A body without "auth" is recorded as null and still counts. A change with one stage
      // therefore gives two entries, and index 1 is the first answer.
      auths.push_back(request.bodyJson().value("auth", nlohmann::json()));
    }
    return auths;
  }

  // The run's failure text, or "" when it succeeded.
  static std::string outcome(async::Future<void>& run) {
    try {
      // The future is moved from, so a run can be passed to this helper once.
      runUntilComplete(std::move(run));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The order of these members matters: endpoints and users need their server, and the accounts
  // need the directory. Destruction runs the other way, so the clients go before the files and
  // servers they use.
  testing::StatefulHomeserver aliceServer;
  testing::StatefulHomeserver bobServer{{.serverName = "other.localhost"}};
  testing::FakeAccountEndpoints aliceEndpoints{aliceServer};
  testing::FakeAccountEndpoints bobEndpoints{bobServer};
  testing::FakeUser alice = aliceServer.addUser("@alice:localhost", "alice's password");
  testing::FakeUser bob = bobServer.addUser("@bob:other.localhost", "bob's password");
  testing::TempDir dir;
  testing::TestClient aliceAccount{dir.file("alice.sqlite"), {}, "", "alice-account"};
  testing::TestClient bobAccount{dir.file("bob.sqlite"), {}, "", "bob-account"};
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::vector<std::string> opened;
  // The dialogs callback reads the member at the time the manager asks, so a test can swap in
  // another script, or null, after the manager is built.
  std::shared_ptr<UiaRequestManager> manager = std::make_shared<UiaRequestManager>(UiaRequestManager::Options{
      .dialogs = [this] { return dialogs; },
      .l10n = std::make_shared<const l10n::L10nEn>(),
      .launchUrl = [this](const std::string& url) { opened.push_back(url); }});
  MatrixState::Handlers handlers;
  std::shared_ptr<MatrixState> state;
};

TEST_F(UiaRequestManagerTest, ADummyOnlyFlowCompletesWithoutAnyDialog) {
  bobEndpoints.passwordFlows = {{"m.login.dummy"}};
  auto run = bobChangesPassword();
  EXPECT_EQ(outcome(run), "");
  EXPECT_TRUE(dialogs->asked().empty());
  EXPECT_TRUE(bobServer.checkPassword(bob.id, "new password"));
  const auto auths = authsSentTo(bobServer);
  // One attempt without auth, which the server answers with its flows, and one with the dummy
  // stage.
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[1], (nlohmann::json{{"type", "m.login.dummy"}, {"session", "uia1"}}));
}

TEST_F(UiaRequestManagerTest, ThePasswordPromptNamesTheAskingAccountAndItsPasswordGoesToItsOwnServer) {
  testing::LogCapture logs;
  // A wrong password first: the server asks for the same stage again.
  dialogs->enterText({"wrong one"}).enterText({"bob's password"});
  auto run = bobChangesPassword();
  EXPECT_EQ(outcome(run), "");
  EXPECT_TRUE(bobServer.checkPassword(bob.id, "new password"));

  ASSERT_EQ(dialogs->asked().size(), 2u);
  for (const auto& asked : dialogs->asked()) {
    EXPECT_EQ(asked.kind, testing::ScriptedDialogs::Kind::text);
    EXPECT_EQ(asked.title, "Please enter your password");
    EXPECT_EQ(asked.message, bob.id) << "the account that asks, not the active one";
  }
  const auto auths = authsSentTo(bobServer);
  // Three attempts: without auth, with the wrong password and with the right one. The last still
  // carries the session uia1, so the second try continues the same authentication.
  ASSERT_EQ(auths.size(), 3u);
  EXPECT_EQ(auths[2], (nlohmann::json{{"type", "m.login.password"},
                                      {"session", "uia1"},
                                      {"password", "bob's password"},
                                      {"identifier", {{"type", "m.id.user"}, {"user", bob.id}}}}));
  EXPECT_TRUE(authsSentTo(aliceServer).empty()) << "nothing goes to the active account's server";
  // Neither the right nor the wrong password may reach a log title or an exception text. An event
  // without an exception is checked as an empty string.
  for (const auto& event : logs.events()) {
    for (const auto* typed : {"bob's password", "wrong one"}) {
      EXPECT_EQ(event.title.find(typed), std::string::npos) << event.title;
      EXPECT_EQ(event.exception.value_or("").find(typed), std::string::npos) << event.title;
    }
  }
}

TEST_F(UiaRequestManagerTest, APromptCancelledOrAnsweredWithNothingCancelsTheRequest) {
  struct Case {
    const char* name;
    std::function<void(testing::ScriptedDialogs&)> script;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](testing::ScriptedDialogs& d) { d.pressCancel(); }},
      {"dismissed", [](testing::ScriptedDialogs& d) { d.dismiss(); }},
      {"empty text", [](testing::ScriptedDialogs& d) { d.enterText({""}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script for each case keeps the answers and recorded prompts of one out of the next.
    dialogs = std::make_shared<testing::ScriptedDialogs>();
    c.script(*dialogs);
    auto run = bobChangesPassword();
    EXPECT_EQ(outcome(run), "Request has been canceled");
    // The old password still works, so the cancelled request changed nothing, and the next case
    // starts from the same account.
    EXPECT_TRUE(bobServer.checkPassword(bob.id, "bob's password"));
  }
}

TEST_F(UiaRequestManagerTest, AStageOfTheServersOwnIsDoneOnItsWebPageAndGoesOnOnceTheWindowIsActiveAgain) {
  bobEndpoints.passwordFlows = {{"m.login.terms"}};
  dialogs->pressOk();
  auto run = bobChangesPassword();
  // The run can't be awaited here, as it waits for the window to become active again after opening
  // the page. The test waits for the opened address instead.
  runUntil([&] { return !opened.empty(); });
  ASSERT_EQ(dialogs->asked().size(), 1u);
  EXPECT_EQ(dialogs->asked()[0].kind, testing::ScriptedDialogs::Kind::confirm);
  EXPECT_EQ(dialogs->asked()[0].title, "Please follow the instructions on the website and tap on next.");
  EXPECT_EQ(dialogs->asked()[0].message, bob.id);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], bobServer.url("/_matrix/client/v3/auth/m.login.terms/fallback/web?session=uia1"))
      << "the asking account's server";

  // The browser has the focus while the user reads the terms.
  AppLifecycle::instance().set(AppLifecycleState::inactive);
  // Visiting the page completes the stage on the server, but the client hears nothing of it and
  // has to repeat its request to find out.
  ASSERT_TRUE(bobEndpoints.visitInBrowser(opened[0]));
  pumpEventQueue();
  // The one request so far is the first attempt, without auth.
  EXPECT_EQ(authsSentTo(bobServer).size(), 1u) << "nothing is sent before the user is back";
  AppLifecycle::instance().set(AppLifecycleState::resumed);
  EXPECT_EQ(outcome(run), "");
  EXPECT_TRUE(bobServer.checkPassword(bob.id, "new password"));
  const auto auths = authsSentTo(bobServer);
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[1], (nlohmann::json{{"session", "uia1"}})) << "the fallback page's form: the session alone";
}

TEST_F(UiaRequestManagerTest, AStageWithItsOwnAddressOpensThatAndNamesTheStageWhenRepeated) {
  bobEndpoints.passwordFlows = {{"org.example.captcha"}};
  const auto page = bobServer.url("/captcha?for=bob");
  // A stage whose parameters hold a "url" is opened at that address, in place of the fallback page
  // built from the stage and session.
  bobEndpoints.uiaParams = {{"org.example.captcha", {{"url", page}}}};
  dialogs->pressOk();
  auto run = bobChangesPassword();
  runUntil([&] { return !opened.empty(); });
  EXPECT_EQ(opened, std::vector<std::string>{page});
  ASSERT_TRUE(bobEndpoints.visitInBrowser(page));
  // The fixture starts out resumed, so the state has to leave that before it can come back. Here
  // it goes through hidden, where the test above uses inactive.
  AppLifecycle::instance().set(AppLifecycleState::hidden);
  AppLifecycle::instance().set(AppLifecycleState::resumed);
  EXPECT_EQ(outcome(run), "");
  const auto auths = authsSentTo(bobServer);
  ASSERT_EQ(auths.size(), 2u);
  // Unlike after the fallback page, the repeated request names its stage along with the session.
  EXPECT_EQ(auths[1], (nlohmann::json{{"type", "org.example.captcha"}, {"session", "uia1"}}));
}

TEST_F(UiaRequestManagerTest, DecliningTheWebPageCancelsTheRequestAndOpensNothing) {
  bobEndpoints.passwordFlows = {{"m.login.terms"}};
  dialogs->pressCancel();
  auto run = bobChangesPassword();
  EXPECT_EQ(outcome(run), "Request has been canceled");
  EXPECT_TRUE(opened.empty());
  // The single request is the first attempt; declining sends no second one.
  EXPECT_EQ(authsSentTo(bobServer).size(), 1u);
}

TEST_F(UiaRequestManagerTest, WithoutAWindowToAskInTheRequestFailsWithTheReason) {
  testing::LogCapture logs;
  // The manager's callback now returns null, so there is nothing to show a prompt with. This has
  // to end the request with an error, since waiting for an answer would never finish.
  dialogs = nullptr;
  auto run = bobChangesPassword();
  EXPECT_EQ(outcome(run), "No window to ask in");
  EXPECT_EQ(logs.titles(matrix::Level::error), std::vector<std::string>{"Error while background UIA"});
}

TEST(UiaFallbackAddress, EscapesTheStageAndTheSession) {
  // Unescaped, the slash would split the stage into two path segments, the question mark would
  // begin the query, and the ampersand would begin another parameter. In the query a space becomes
  // a plus sign. The slash that ends the server address is not doubled.
  EXPECT_EQ(UiaRequestManager::fallbackAddress("https://hs.example/", "a/b?c", "s p&x"),
            "https://hs.example/_matrix/client/v3/auth/a%2Fb%3Fc/fallback/web?session=s+p%26x");
}

}  // namespace
}  // namespace tandrel::app
