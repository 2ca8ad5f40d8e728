// The sign-in pages' controllers on the stateful fake homeserver, headless:
// the picker and the connection flow, single sign-on and OIDC through the
// loopback redirect listener with a fake browser playing the identity
// provider, and the password page. Accounts live on the test session's
// keyring (KeyringAccountsTest).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/config/setting_keys.hpp"
#include "app/pages/login/login_controller.hpp"
#include "app/pages/sign_in/sign_in_view_model.hpp"
#include "app/utils/random_text.hpp"
#include "app/utils/sign_in_flows/web_authentication.hpp"
#include "app/widgets/matrix_state.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/keyring_accounts_test.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/pkce.hpp"
#include "tests/support/scripted_dialogs.hpp"

namespace tandrel::app {
namespace {

using testing::Answer;
using testing::FakeHomeserver;
using testing::RecordedRequest;
using testing::ScriptedDialogs;
using testing::StatefulHomeserver;
using testing::runUntil;
using testing::runUntilComplete;
using Kind = ScriptedDialogs::Kind;

// Requests to https hosts go to loopback servers instead, so discovery and
// the homeserver list reach the fakes; a host not named reaches nobody.
class LoopbackHosts : public matrix::HttpClient {
 public:
  explicit LoopbackHosts(std::map<std::string, std::string> hosts) : hosts(std::move(hosts)) {}

  async::Future<matrix::StreamedResponse> send(matrix::HttpRequest request) override {
    const auto url = matrix::Uri::parse(request.url);
    if (url.scheme() == "https") {
      // Recorded before the rewriting, so the list holds the addresses as the client asked for
      // them.
      asked.push_back(request.url);
      const auto found = hosts.find(url.host());
      request.url = (found == hosts.end() ? std::string("http://127.0.0.1:1") : found->second) + url.path() +
                    (url.hasQuery() ? "?" + url.query() : "");
    }
    return inner_->send(std::move(request));
  }

  // Looked up on each https request, so a test may add a host after the client has been given this
  // transport.
  std::map<std::string, std::string> hosts;
  std::vector<std::string> asked;

 private:
  std::shared_ptr<matrix::HttpClient> inner_ = std::make_shared<matrix::SoupHttpClient>();
};

using testing::closedPort;
using testing::s256;

// What the browser did: each address it asked for and the status it got.
struct BrowserVisit {
  // The address as fetched, with localhost already replaced by 127.0.0.1.
  std::string url;
  int status = 0;
  std::string body;
};

// The environment's callbacks write into the fixture's own lists, and the tests compare these with
// what the flow should have done. A test sets up server replies, the dialog script and the browser
// first, then builds the model and runs it. The callbacks hold a plain pointer to the fixture.
class SignInFlowsTest : public testing::KeyringAccountsTest {
 protected:
  SignInFlowsTest() {
    // The empty list leaves the picker with its default server; tests that need other entries
    // register the path again.
    hs.on("GET", "/homeservers.json").reply(200, {{"public_servers", nlohmann::json::array()}});
    state = std::make_shared<MatrixState>(std::vector<MatrixState::ClientPtr>{}, store);
    client = runUntilComplete(state->getLoginClient());
    made.push_back(client);
    clientNames.insert(client->clientName);
    // Replaced before the tests begin, so the discovery of an https host stays on this machine.
    client->httpClient = transport;

    // Both redirect addresses share one port that nobody listens on yet, which leaves it free for
    // the flow's own listener.
    const auto port = std::to_string(closedPort());
    environment.redirect = {matrix::Uri::parse("http://localhost:" + port + "/login"),
                            matrix::Uri::parse("http://localhost:" + port)};
    environment.state = state;
    environment.l10n = en;
    environment.location = [this] { return location; };
    // went and extras grow together, so the same index in both belongs to one navigation.
    environment.go = [this](std::string to, std::any extra) {
      went.push_back(to);
      extras.push_back(std::move(extra));
    };
    environment.showSnackBar = [this](std::string text) { snackBars.push_back(std::move(text)); };
    environment.launchUrl = [this](std::string url) {
      launched.push_back(std::move(url));
      return async::readyFuture();
    };
    environment.webAuthentication = std::make_shared<LoopbackWebAuthentication>(
        [this](std::string url) {
          opened.push_back(url);
          // The visits are spawned and not awaited, so the flow can go on to wait for its redirect
          // while the requests are made. With no browser set, the address is recorded and nobody
          // comes back.
          if (browser) async::spawn(browse(browser(url)));
          return async::readyFuture();
        },
        [this] { ++raised; });
  }

  // The browser goes to each address in turn (a redirect to localhost goes to 127.0.0.1).
  async::Future<void> browse(std::vector<std::string> urls) {
    // The next request goes out after the answer to the one before, so visits keeps the order of
    // urls and a forged redirect is answered before the genuine one is tried.
    for (auto url : urls) {
      if (const auto at = url.find("://localhost:"); at != std::string::npos) url.replace(at + 3, 9, "127.0.0.1");
      auto answer = co_await browserHttp->get(url);
      visits.push_back({url, answer.statusCode, answer.bodyText()});
    }
  }

  // The picker on `server`'s address, typed, with the flow's answers.
  SignInViewModel& pickerOn(const std::string& server, bool signUp = false) {
    // A second call destroys the picker before it, and with it what an earlier returned reference
    // pointed to. The dialogs are handed over here, so a test that swaps them does so first.
    picker = std::make_unique<SignInViewModel>(environment, signUp);
    picker->setDialogs(dialogs);
    // The text is typed once the list has arrived. An empty text keeps the default server chosen,
    // which the transport leads to hs.
    runUntil([&] { return picker->publicHomeserversState() == SignInViewModel::Fetch::done; });
    picker->setFilterText(server);
    return *picker;
  }

  void connect(SignInViewModel& model) {
    model.connect();
    // The progress must exist and the flow must be over, so a flow that has not begun is not taken
    // for a finished one. Where the consent is refused, connecting stays true and this wait would
    // not end; such a test calls the model itself.
    runUntil([&] { return model.loginLoading() && !model.connecting(); });
  }

  // Sign-in offered by the server: single sign-on (with providers, when given) beside the password.
  void offerSso(StatefulHomeserver& server, std::optional<nlohmann::json> providers = std::nullopt) {
    // Without providers the key is left out and the flow asks for consent alone; with them a
    // further dialog offers the choice.
    nlohmann::json sso = {{"type", "m.login.sso"}};
    if (providers) sso["identity_providers"] = *providers;
    server.on("GET", "/_matrix/client/v3/login")
        .reply(200, {{"flows", {sso, {{"type", "m.login.password"}}}}});
  }

  std::shared_ptr<const l10n::L10n> en = std::make_shared<const l10n::L10nEn>();
  // Both hosts lead to hs, which the base class has already constructed when this member is
  // initialised.
  std::shared_ptr<LoopbackHosts> transport = std::make_shared<LoopbackHosts>(
      std::map<std::string, std::string>{{"matrix.org", hs.baseUrl()}, {"tandrelchat.vemko.net", hs.baseUrl()}});
  std::shared_ptr<MatrixState> state;
  std::shared_ptr<matrix::Client> client;
  SignInEnvironment environment;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<SignInViewModel> picker;
  // Separate from the client's transport, so the browser's visits are neither rerouted nor listed
  // among the client's requests.
  std::shared_ptr<matrix::HttpClient> browserHttp = std::make_shared<matrix::SoupHttpClient>();
  // Turns the address the flow opened into the addresses the browser then visits, in order.
  std::function<std::vector<std::string>(const std::string& url)> browser;

  std::string location = "/home/sign_in";
  std::vector<std::string> went;
  std::vector<std::any> extras;
  std::vector<std::string> snackBars;
  // Filled by the environment's launchUrl; opened, below, is filled by the web authentication.
  std::vector<std::string> launched;
  std::vector<std::string> opened;
  std::vector<BrowserVisit> visits;
  int raised = 0;
};

// --- The picker ---

TEST_F(SignInFlowsTest, WithoutTheListThePickerOffersTheDefaultServerChosen) {
  // A failed fetch also ends in the state done, so the wait below finishes and the default entry
  // stands alone.
  hs.on("GET", "/homeservers.json").reply(503, {});
  SignInViewModel model(environment, false);
  runUntil([&] { return model.publicHomeserversState() == SignInViewModel::Fetch::done; });
  ASSERT_EQ(model.filteredHomeservers().size(), 1u);
  EXPECT_EQ(model.filteredHomeservers().at(0).data.name, "matrix.org");
  EXPECT_EQ(model.selectedHomeserver(), PublicHomeserverData::named("matrix.org"));
  EXPECT_TRUE(model.canContinue());
}

TEST_F(SignInFlowsTest, TheListIsFilteredAndATypedAddressIsAnEntryOfItsOwnAndChosen) {
  hs.on("GET", "/homeservers.json")
      .reply(200, {{"public_servers",
                    {{{"name", "matrix.org"}, {"reg_method", "in-app"}},
                     {{"name", "tchat.example"}, {"languages", {"de"}}},
                     {{"name", "Tchat.Example.net"}, {"reg_method", "in-app"}}}}});
  struct Case {
    const char* typed;
    std::vector<std::string> shown;
    std::optional<std::string> chosen;  // after typing
  };
  // "tc" finds two names while matrix.org stays chosen, though it is not shown. The spaces and
  // capitals of "  TCHAT.example " do not matter: it equals one entry, which is chosen, and is the
  // start of another, which stays visible. "other.example" is in no list and becomes an entry of
  // its own, whereas "nothing" does not count as an address and leaves the list empty.
  const std::vector<Case> cases = {
      {"", {"matrix.org", "tchat.example", "Tchat.Example.net"}, "matrix.org"},
      {"tc", {"tchat.example", "Tchat.Example.net"}, "matrix.org"},
      {"  TCHAT.example ", {"tchat.example", "Tchat.Example.net"}, "tchat.example"},
      {"other.example", {"other.example"}, "other.example"},
      {"my.localhost", {"my.localhost"}, "my.localhost"},
      {"nothing", {}, "matrix.org"},
  };
  for (const auto& c : cases) {
    // A new model for each case, so no choice is carried over from the text typed before.
    SignInViewModel model(environment, false);
    runUntil([&] { return model.publicHomeserversState() == SignInViewModel::Fetch::done; });
    EXPECT_EQ(model.selectedHomeserver()->name, "matrix.org") << "the default is chosen at first";
    model.setFilterText(c.typed);
    std::vector<std::string> shown;
    for (const auto& entry : model.filteredHomeservers().items()) shown.push_back(*entry.data.name);
    EXPECT_EQ(shown, c.shown) << c.typed;
    EXPECT_EQ(model.selectedHomeserver()->name, c.chosen) << c.typed;
    // Going on needs the chosen server to be visible: for "tc" the choice is matrix.org, which the
    // filter hides, so the answer is false.
    EXPECT_EQ(model.canContinue(), c.chosen && std::count(shown.begin(), shown.end(), *c.chosen)) << c.typed;
  }
}

TEST_F(SignInFlowsTest, SignUpDropsServersWithoutRegistrationAndTheDefaultIsInsertedUnlessListedOnce) {
  const nlohmann::json twice = {{"public_servers",
                                 {{{"name", "a.example"}},
                                  {{"name", "matrix.org"}, {"reg_method", "in-app"}},
                                  {{"name", "matrix.org"}, {"reg_method", "in-app"}}}}};
  hs.on("GET", "/homeservers.json").reply(200, twice);
  SignInViewModel signUp(environment, true);
  runUntil([&] { return signUp.publicHomeserversState() == SignInViewModel::Fetch::done; });
  // a.example names no registration method and is dropped, which leaves the two listed defaults.
  // Being listed twice is not being listed once, so a plain default goes in front: 1 + 2 = 3.
  ASSERT_EQ(signUp.publicHomeservers().size(), 3u);
  EXPECT_EQ(signUp.publicHomeservers()[0], PublicHomeserverData::named("matrix.org"));
  EXPECT_EQ(signUp.publicHomeservers()[1].regMethod, "in-app");

  hs.on("GET", "/homeservers.json")
      .reply(200, {{"public_servers", {{{"name", "a.example"}}, {{"name", "matrix.org"}, {"website", "w"}}}}});
  SignInViewModel once(environment, false);
  runUntil([&] { return once.publicHomeserversState() == SignInViewModel::Fetch::done; });
  // Signing in keeps a.example, and the default is listed exactly once, so nothing is inserted.
  ASSERT_EQ(once.publicHomeservers().size(), 2u);
  EXPECT_EQ(once.selectedHomeserver()->website, "w") << "the listed default is chosen where it stands";

  // ipv6 is given as text here; the readable name beside it does not save the entry.
  hs.on("GET", "/homeservers.json").reply(200, {{"public_servers", {{{"name", "a.example"}, {"ipv6", "yes"}}}}});
  SignInViewModel wrongType(environment, false);
  runUntil([&] { return wrongType.publicHomeserversState() == SignInViewModel::Fetch::done; });
  EXPECT_EQ(wrongType.publicHomeservers(), std::vector{PublicHomeserverData::named("matrix.org")})
      << "a value of the wrong type makes the whole list unreadable";
}

// --- The connection flow ---

TEST_F(SignInFlowsTest, ContinueConnectsToTheTypedServerAndOpensThePasswordPageThere) {
  StatefulHomeserver other;
  // The typed address is plain http and so reaches the second server without a mapping in the
  // transport.
  auto& model = pickerOn(other.baseUrl());
  dialogs->waitForLoading();
  connect(model);
  EXPECT_EQ(model.loginLoading()->state, LoginProgress::State::done);
  EXPECT_EQ(client->homeserver, other.homeserver());
  EXPECT_TRUE(hs.scripted().requestsTo("GET", "/_matrix/client/versions").empty())
      << "the default server is not asked";
  EXPECT_EQ(went, std::vector<std::string>{"/home/login"});
  // The cast throws unless the page was given exactly this pointer type, so the type is checked
  // along with the client.
  EXPECT_EQ(std::any_cast<std::shared_ptr<matrix::Client>>(extras.at(0)), client);
  EXPECT_TRUE(snackBars.empty());
}

TEST_F(SignInFlowsTest, GoingToThePasswordPageClosesThePickerAndTouchesNothingOfItAfter) {
  // As the route table does: the picker's route gives way to the password
  // page's, and the picker with its flow's environment ends in the call.
  environment.go = [this](std::string to, std::any) {
    // The address is stored before the reset, because this lambda may be destroyed together with
    // the picker that is running it. Nothing may follow the reset.
    went.push_back(std::move(to));
    picker.reset();
  };
  StatefulHomeserver other;
  auto& model = pickerOn(other.baseUrl());
  dialogs->waitForLoading();
  model.connect();
  // The wait looks at the pointer and not at model, which refers to a destroyed object once the
  // page has changed.
  runUntil([&] { return !picker; });
  // Gives the rest of the flow a chance to run after its picker is gone, where a late access would
  // show.
  testing::pumpEventQueue();
  EXPECT_EQ(went, std::vector<std::string>{"/home/login"});
}

TEST_F(SignInFlowsTest, RefusedConsentStaysOnThePageAndSendsNothing) {
  offerSso(hs);
  auto& model = pickerOn("");
  // The script answers the loading dialog and then cancels the consent.
  dialogs->waitForLoading().pressCancel();
  model.connect();
  // The end is recognised by the second dialog, since the flow itself reports none; the turn of
  // the queue then lets anything run that would wrongly follow.
  runUntil([&] { return dialogs->asked().size() == 2; });
  testing::pumpEventQueue();
  EXPECT_EQ(dialogs->asked()[1].title, "Use 'matrix.org' to log in");
  EXPECT_TRUE(model.connecting()) << "the flow reports nothing further";
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(went.empty());
  EXPECT_TRUE(snackBars.empty());
  EXPECT_TRUE(hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty());
}

TEST_F(SignInFlowsTest, SingleSignOnTakesOnlyTheRedirectWithItsNonceAndSignsInWithTheToken) {
  offerSso(hs, nlohmann::json{{{"id", "oidc-a"}, {"name", "Provider A"}}, {{"id", "b"}, {"name", "Provider B"}}});
  const auto token = hs.issueLoginToken(alice);
  browser = [&](const std::string& url) {
    const auto address = matrix::Uri::parse(url);
    const auto redirect = *address.queryParameter("redirectUrl");
    const auto nonce = matrix::Uri::parse(redirect).queryParameter("nonce");
    // The forged address differs from the genuine one in the nonce alone and carries a valid
    // token, so a refusal can only come from the nonce.
    std::string forged = redirect;
    forged.replace(forged.find(*nonce), nonce->size(), "guess");
    // The redirect already has a query with the nonce, so the token is added with an ampersand.
    // The genuine address comes last: the two requests before it must leave the listener waiting.
    return std::vector<std::string>{environment.redirect.callback.toString() + "/favicon.ico",
                                    forged + "&loginToken=" + token, redirect + "&loginToken=" + token};
  };
  auto& model = pickerOn("");
  // One answer for each dialog in the order they appear: loading, consent, choice of provider.
  dialogs->waitForLoading().pressOk().pick("Provider A");
  connect(model);

  ASSERT_EQ(opened.size(), 1u);
  const auto address = matrix::Uri::parse(opened[0]);
  // The path ends in the provider's id, while the dialog showed its name.
  EXPECT_EQ(address.path(), "/_matrix/client/v3/login/sso/redirect/oidc-a");
  EXPECT_EQ(address.queryParameter("action"), "login");
  const auto redirect = matrix::Uri::parse(*address.queryParameter("redirectUrl"));
  EXPECT_EQ(redirect.path(), "/login");
  EXPECT_GE(redirect.queryParameter("nonce")->size(), 32u);

  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0].status, 404) << "a stray request";
  EXPECT_EQ(visits[1].status, 404) << "a wrong nonce";
  EXPECT_EQ(visits[2].status, 200);
  EXPECT_THAT(visits[2].body, ::testing::HasSubstr("<title>Access Granted</title>"));
  // Three requests came in, but the window is raised for the accepted one alone.
  EXPECT_EQ(raised, 1);

  EXPECT_EQ(model.loginLoading()->state, LoginProgress::State::done) << snackBars.size();
  EXPECT_TRUE(client->isLogged());
  EXPECT_EQ(client->userID, alice.id);
  // The client that signed in is the one the application's state now holds, not a copy.
  EXPECT_EQ(state->client(), client);
  EXPECT_EQ(went, std::vector<std::string>{"/backup"});
  EXPECT_EQ(AppSettings::defaultHomeserver.value(), "matrix.org");
  EXPECT_EQ(dialogs->asked()[2].choices, (std::vector<std::string>{"Provider A", "Provider B"}));
}

TEST_F(SignInFlowsTest, ARedirectWithoutALoginTokenIsAnError) {
  offerSso(hs);
  // An empty token and a missing one are the same error. The nonce is right in both, so the
  // listener accepts the redirect and the flow ends at once instead of running into its time
  // limit.
  for (const std::string tail : {"&loginToken=", ""}) {
    SCOPED_TRACE(tail);
    // The listener of the attempt before is gone once its answer is out.
    testing::pumpEventQueue();
    // Both lists would otherwise still hold the first attempt's entries. went is not cleared, as
    // it has to stay empty through both.
    visits.clear();
    snackBars.clear();
    browser = [&](const std::string& url) {
      return std::vector<std::string>{*matrix::Uri::parse(url).queryParameter("redirectUrl") + tail};
    };
    // A fresh script for each attempt, set before pickerOn passes it to the new picker.
    dialogs = std::make_shared<ScriptedDialogs>();
    auto& model = pickerOn("");
    dialogs->waitForLoading().pressOk();
    connect(model);
    EXPECT_EQ(model.loginLoading()->state, LoginProgress::State::error);
    ASSERT_EQ(snackBars.size(), 1u);
    EXPECT_THAT(snackBars[0], ::testing::HasSubstr("without a login token"));
    EXPECT_TRUE(hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty());
    EXPECT_FALSE(client->isLogged());
    EXPECT_TRUE(went.empty());
  }
}

TEST_F(SignInFlowsTest, ABrowserThatNeverComesBackIsCanceledAfter300Seconds) {
  offerSso(hs);
  auto& model = pickerOn("");
  // The fake clock starts after the picker has loaded, so from here on the flow's time limit moves
  // only when the test advances it.
  async::ScopedFakeClock clock;
  dialogs->waitForLoading().pressOk();
  model.connect();
  // The address must be out before the clock moves, or seconds would pass before the wait for the
  // browser had begun. No browser is set, so no redirect arrives.
  runUntil([&] { return !opened.empty(); });
  // At 299 seconds the flow still waits; one more makes 300 and ends it.
  clock->advance(std::chrono::seconds(299));
  testing::pumpEventQueue();
  EXPECT_TRUE(model.connecting());
  clock->advance(std::chrono::seconds(1));
  runUntil([&] { return !model.connecting(); });
  EXPECT_EQ(snackBars, std::vector<std::string>{"The process was canceled."});
  // Nothing listens any more.
  auto late = browserHttp->get("http://127.0.0.1:" + std::to_string(*environment.redirect.callback.port()) + "/login");
  // A refused connection shows that the cancelled flow has closed its listener and given the port
  // back.
  EXPECT_THROW(runUntilComplete(late), matrix::HttpClientException);
}

TEST_F(SignInFlowsTest, OidcChecksStateAndPkceAtTheProvider) {
  FakeHomeserver provider;
  // A real session of the homeserver; the provider hands out its access token below, so the client
  // can use it at hs after the exchange.
  const auto session = hs.signIn(alice);
  hs.on("GET", "/_matrix/client/v1/auth_metadata")
      .reply(200, {{"issuer", provider.url("/")},
                   {"authorization_endpoint", provider.url("/authorize")},
                   {"token_endpoint", provider.url("/token")},
                   {"registration_endpoint", provider.url("/register")},
                   {"revocation_endpoint", provider.url("/revoke")},
                   {"response_types_supported", {"code"}},
                   {"response_modes_supported", {"query", "fragment"}},
                   {"grant_types_supported", {"authorization_code", "refresh_token"}},
                   {"code_challenge_methods_supported", {"S256"}}});
  provider.on("POST", "/register").reply(201, {{"client_id", "app-1"}, {"client_uri", "https://tandrelchat.vemko.net"}});
  // Shared by two lambdas: the browser writes it when the address is opened, and the token
  // endpoint reads it later, when the code is exchanged.
  std::string challenge;
  provider.on("POST", "/token").replyWith([&](const RecordedRequest& request) {
    // The form body has the syntax of a query, so a made-up address in front lets the address
    // parser read and decode it.
    const auto form = matrix::Uri::parse("x:?" + request.bodyText());
    // The hash of the verifier sent now must equal the challenge seen when the address was opened.
    // A flow that mixed up the two would get 400 and not sign in.
    if (form.queryParameter("code") != "the-code" || s256(*form.queryParameter("code_verifier")) != challenge) {
      return Answer::json(400, {{"error", "invalid_grant"}});
    }
    return Answer::json(200, {{"access_token", session.accessToken}, {"token_type", "Bearer"}, {"expires_in", 300}});
  });
  browser = [&](const std::string& url) {
    const auto authorize = matrix::Uri::parse(url);
    challenge = *authorize.queryParameter("code_challenge");
    const auto back = *authorize.queryParameter("redirect_uri") + "?code=the-code&state=";
    // Both redirects carry the right code and differ in state alone; the forged one goes first and
    // must not use up the wait.
    return std::vector<std::string>{back + "forged", back + *authorize.queryParameter("state")};
  };
  // The picker is opened for signing up, which is why the opened address asks the provider to
  // create an account.
  auto& model = pickerOn("", true);
  dialogs->waitForLoading().pressOk();
  connect(model);

  EXPECT_EQ(model.loginLoading()->state, LoginProgress::State::done) << (snackBars.empty() ? "" : snackBars[0]);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(matrix::Uri::parse(opened[0]).queryParameter("prompt"), "create");
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].status, 404) << "a redirect of another state";
  EXPECT_EQ(visits[1].status, 200);
  EXPECT_EQ(client->userID, alice.id);
  EXPECT_EQ(went, std::vector<std::string>{"/backup"});
}

// --- The password page ---

class LoginControllerTest : public SignInFlowsTest {
 protected:
  // The server is set directly, as if the picker had already connected to it.
  LoginControllerTest() { client->homeserver = hs.homeserver(); }

  // The page is made at the first call, so a test can still replace a callback of the environment
  // or start a fake clock before that. After a reset, calling this again would build a new page.
  LoginController& page() {
    if (!controller) {
      controller = std::make_unique<LoginController>(client, environment);
      controller->setDialogs(dialogs);
    }
    return *controller;
  }
  void signIn(std::string user, std::string password) {
    page().setUsername(std::move(user));
    page().setPassword(std::move(password));
    page().login();
    // One turn lets the login get under way before loading is asked, so that false means finished
    // and not yet to begin. With empty fields it is false at once.
    testing::pumpEventQueue();
    runUntil([&] { return !page().loading(); });
  }

  // Tests reset this to play the user leaving the page.
  std::unique_ptr<LoginController> controller;
};

TEST_F(LoginControllerTest, IdentifiersAreReadAsTyped) {
  // Brackets alone do not decide: "(030) 1234" is a phone number and "1(2)3" is a user name. An at
  // sign in front makes a user id, one in the middle an e-mail address.
  const std::vector<std::pair<std::string, IdentifierKind>> cases = {
      {"alice@example.org", IdentifierKind::email}, {"+49 170 1234567", IdentifierKind::phone},
      {"(030) 1234", IdentifierKind::phone},         {"12345", IdentifierKind::phone},
      {"@a:b", IdentifierKind::user},                 {"1(2)3", IdentifierKind::user},
      {"alice", IdentifierKind::user},               {"@alice:example.org", IdentifierKind::user},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(identifierKindOf(text), kind) << text;
}

TEST_F(LoginControllerTest, AWrongPasswordShowsTheServersErrorAndTheButtonWorksAgain) {
  // One loading dialog for each of the two attempts.
  dialogs->waitForLoading().waitForLoading();
  signIn("alice", "wrong");
  EXPECT_EQ(page().passwordError(), "Invalid username or password");
  EXPECT_FALSE(page().loading());
  EXPECT_EQ(page().username(), "alice");
  EXPECT_EQ(page().password(), "wrong");
  EXPECT_FALSE(client->isLogged());

  page().setPassword("password");
  page().login();
  runUntil([&] { return client->isLogged(); });
  // Being logged in comes before the end of the flow; the page is still loading until the steps
  // after it are done.
  runUntil([&] { return !page().loading(); });
  EXPECT_EQ(went, std::vector<std::string>{"/backup"});
  // The refused attempt sent a request as well, so the last one is the one that succeeded. It
  // names the user twice, in the identifier and in the plain user field.
  const auto sent = hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").back().bodyJson();
  EXPECT_EQ(sent["identifier"], (nlohmann::json{{"type", "m.id.user"}, {"user", "alice"}}));
  EXPECT_EQ(sent["user"], "alice");
  EXPECT_EQ(sent["initial_device_display_name"], "TandrelChat linux");
}

TEST_F(LoginControllerTest, GoingOnAfterTheSignInClosesThePageAndTouchesNothingOfItAfter) {
  environment.go = [this](std::string to, std::any) {
    // As in the picker's test, the address is kept first, because the reset may destroy the lambda
    // that is running.
    went.push_back(std::move(to));
    controller.reset();
  };
  dialogs->waitForLoading();
  page().setUsername("alice");
  page().setPassword("password");
  page().login();
  // The member is read directly here, since page() would make a new controller as soon as the old
  // one was gone.
  runUntil([&] { return !controller; });
  testing::pumpEventQueue();
  EXPECT_EQ(went, std::vector<std::string>{"/backup"});
  EXPECT_TRUE(client->isLogged());
}

TEST_F(LoginControllerTest, EmptyFieldsSendNothing) {
  // Both fields are checked before the sign-in stops, so both errors show at once.
  signIn("", "");
  EXPECT_EQ(page().usernameError(), "Please enter your username");
  EXPECT_EQ(page().passwordError(), "Please enter your password");
  EXPECT_TRUE(hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty());
}

TEST_F(LoginControllerTest, TenKeystrokesMakeOneDiscovery) {
  // Started before the page is made, so the delay of the discovery runs on this clock.
  async::ScopedFakeClock clock;
  const std::string id = "@alice:other.example";
  for (std::size_t i = 1; i <= 10; ++i) {
    // The id has 20 characters, so the loop types from 11 up to all 20. Each keystroke starts the
    // wait of one second anew, and 900 milliseconds never complete it.
    page().setUsername(id.substr(0, id.size() - 10 + i));
    clock->advance(std::chrono::milliseconds(900));
  }
  EXPECT_EQ(page().discoveries(), 0);
  // 900 milliseconds have passed since the last keystroke; these 100 complete the second, and the
  // ten keystrokes lead to a single discovery.
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_EQ(page().discoveries(), 1);
}

TEST_F(LoginControllerTest, AnIdOfAnotherServerSignsInThereOnly) {
  StatefulHomeserver other({.serverName = "other.example"});
  other.addUser("@alice:other.example", "secret");
  // Mapped before the id is typed, because the discovery asks the host named in it over https.
  transport->hosts["other.example"] = other.baseUrl();
  dialogs->waitForLoading();
  signIn("@alice:other.example", "secret");
  EXPECT_TRUE(client->isLogged()) << page().usernameError().value_or("") << page().passwordError().value_or("");
  EXPECT_EQ(client->homeserver, other.homeserver());
  EXPECT_TRUE(hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty())
      << "the password never reaches the server chosen before";
}

TEST_F(LoginControllerTest, AnIdOfAServerThatIsNoHomeserverKeepsTheHomeserverAndSendsNoPassword) {
  FakeHomeserver notMatrix;
  // The discovery's requests have no scripted reply here, and without this they would count
  // against the test.
  notMatrix.allowUnmatchedRequests();
  transport->hosts["nothere.example"] = notMatrix.baseUrl();
  page().setUsername("@alice:nothere.example");
  // The counter alone could be ahead of the result, so the error is awaited too.
  runUntil([&] { return page().discoveries() == 1 && page().usernameError().has_value(); });
  EXPECT_EQ(client->homeserver, hs.homeserver()) << "the previous homeserver stays";

  page().setPassword("password");
  page().login();
  runUntil([&] { return !page().loading() && page().usernameError(); });
  EXPECT_FALSE(client->isLogged());
  EXPECT_TRUE(hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty());
  // The password must not reach this host either, though it is the one named in the id.
  for (const auto& request : notMatrix.requests()) EXPECT_NE(request.path, "/_matrix/client/v3/login");
}

TEST_F(LoginControllerTest, ASignInDuringADiscoveryWaitsForItAndGoesWhereItFound) {
  StatefulHomeserver other({.serverName = "other.example"});
  other.addUser("@alice:other.example", "secret");
  transport->hosts["other.example"] = other.baseUrl();
  // The discovery is slow: its versions come only when the test says.
  const auto versions = Answer::json(200, {{"versions", {"v1.11"}}});
  // Keeps the reply open, so the test can look at the client in the middle of the discovery.
  std::optional<testing::PendingReply> held;
  bool released = false;
  other.on("GET", "/_matrix/client/versions").replyLater([&](const RecordedRequest&, testing::PendingReply reply) {
    // Once released, later questions for the versions are answered directly; otherwise the
    // sign-in's own request could be held with nobody left to answer it.
    if (released) return reply.send(versions);
    held = reply;
  });
  dialogs->waitForLoading();
  page().setUsername("@alice:other.example");
  page().setPassword("secret");
  page().login();
  // Login was called right after typing; the held request proves that the discovery is running and
  // the sign-in is waiting for it.
  runUntil([&] { return held.has_value(); });
  EXPECT_EQ(client->homeserver, hs.homeserver()) << "the probe runs on a copy";
  EXPECT_TRUE(hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty());
  // Set before the reply goes out, because that reply can set off the next request for the
  // versions.
  released = true;
  held->send(versions);
  runUntil([&] { return client->isLogged(); });
  EXPECT_EQ(client->homeserver, other.homeserver());
  EXPECT_TRUE(hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty());
}

TEST_F(LoginControllerTest, LeavingThePageDuringADiscoveryEndsIt) {
  StatefulHomeserver other({.serverName = "other.example"});
  transport->hosts["other.example"] = other.baseUrl();
  other.on("GET", "/_matrix/client/versions").neverRespond();
  page().setUsername("@alice:other.example");
  // Leaving counts only once the request is on its way, so the page goes while an answer is still
  // owed.
  runUntil([&] { return !other.scripted().requestsTo("GET", "/_matrix/client/versions").empty(); });
  controller.reset();
  testing::pumpEventQueue();
  EXPECT_EQ(client->homeserver, hs.homeserver());
}

TEST_F(LoginControllerTest, LeavingThePageWhileTheSignInAwaitsTheServerTouchesNothingOfIt) {
  hs.on("POST", "/_matrix/client/v3/login").neverRespond();
  dialogs->waitForLoading();
  page().setUsername("alice");
  page().setPassword("password");
  page().login();
  // The wait ends when the server has the request, which it never answers; the page is then
  // destroyed in the middle of the sign-in.
  runUntil([&] { return !hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").empty(); });
  EXPECT_TRUE(page().loading());
  controller.reset();
  // Runs whatever the destroyed page left in the queue, so a late navigation or login would be
  // seen below.
  testing::pumpEventQueue();
  EXPECT_TRUE(went.empty());
  EXPECT_FALSE(client->isLogged());
}

TEST_F(LoginControllerTest, ThePasswordResetUsesARandomClientSecretAndThenSignsIn) {
  std::vector<std::string> secrets;
  hs.on("POST", "/_matrix/client/v3/account/password/email/requestToken").replyWith([&](const RecordedRequest& r) {
    // Each request for a mail adds its secret, so the two runs of the reset can be compared at the
    // end.
    secrets.push_back(r.bodyJson()["client_secret"]);
    return Answer::json(200, {{"sid", "sid-1"}});
  });
  hs.on("POST", "/_matrix/client/v3/account/password").replyWith([&](const RecordedRequest& r) {
    const auto body = r.bodyJson();
    // The change of password must present the secret and the sid of the same request for a mail.
    // It is checked in the reply, when the last secret is that of the current run.
    EXPECT_EQ(body["auth"]["threepid_creds"]["client_secret"], secrets.back());
    EXPECT_EQ(body["auth"]["threepid_creds"]["sid"], "sid-1");
    EXPECT_FALSE(r.header("authorization"));
    return Answer::json(200, nlohmann::json::object());
  });
  // The sign-in after the change is refused on purpose: its error on the page is the sign that the
  // whole flow has run, and the request can still be read.
  hs.on("POST", "/_matrix/client/v3/login").reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "No e-mail here"}});

  // The first run stops at its third dialog, the prompt for the new password.
  dialogs->enterText({"alice@example.org"}).waitForLoading().pressCancel();
  page().passwordForgotten();
  runUntil([&] { return dialogs->asked().size() == 3; });
  // The second run answers each dialog in turn: the address, loading, the new password, a
  // confirmation, then loading for the change and again for the sign-in.
  dialogs->enterText({"alice@example.org"}).waitForLoading().enterText({"n3w"}).pressOk().waitForLoading().waitForLoading();
  page().passwordForgotten();
  runUntil([&] { return page().passwordError().has_value(); });

  ASSERT_EQ(secrets.size(), 2u);
  for (const auto& secret : secrets) {
    // Checked for both runs: at least 32 characters, none from outside the alphabet, and not the
    // same secret twice.
    EXPECT_GE(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of(kClientSecretAlphabet), std::string::npos) << secret;
  }
  EXPECT_NE(secrets[0], secrets[1]);
  EXPECT_EQ(hs.scripted().requestsTo("POST", "/_matrix/client/v3/account/password").size(), 1u)
      << "a cancelled prompt sends nothing further";
  EXPECT_EQ(snackBars, std::vector<std::string>{"Password has been changed"});
  const auto login = hs.scripted().requestsTo("POST", "/_matrix/client/v3/login").back().bodyJson();
  // The e-mail address typed for the reset is also what signs in, as a third-party identifier and
  // not as a user name.
  EXPECT_EQ(login["identifier"],
            (nlohmann::json{{"type", "m.id.thirdparty"}, {"medium", "email"}, {"address", "alice@example.org"}}));
  EXPECT_EQ(login["password"], "n3w");
}

}  // namespace
}  // namespace tandrel::app
