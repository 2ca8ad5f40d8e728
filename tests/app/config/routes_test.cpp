// The route table and the router without a display: guards, deep links,
// redirect limits, queued navigation, pages kept by key and back to the
// parent location, on plain page stacks.

#include "app/config/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "matrix/src/utils/async/async.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

// A page that is nothing but its title, so tests can compare stacks as lists of names. The
// optional callback runs from pageShown, which lets a test act in the middle of a stack change.
class NamedPage : public StackPage {
 public:
  explicit NamedPage(std::string name, std::function<void()> onShown = {})
      : name_(std::move(name)), onShown_(std::move(onShown)) {
    setTitle(name_);
  }
  void pageShown() override {
    if (onShown_) onShown_();
  }

 private:
  std::string name_;
  std::function<void()> onShown_;
};

// Stands in for a two-column shell: the list column starts with one page, and the router fills the
// page column. It is a page and a RouteShell at once, so it can sit on a stack and hold further
// pages.
class NamedShell : public NamedPage, public RouteShell {
 public:
  explicit NamedShell(std::string name) : NamedPage(name) { list_.push(std::make_shared<NamedPage>(name + " list")); }
  PageStack& pageColumn() override { return column_; }
  PageStack* listColumn() override { return &list_; }
  // fullPath is the route's pattern, not the visited address: "/rooms/:roomid/details/members" for
  // a visit to "/rooms/!a:b/details/members".
  void routed(const RouterState& state) override { lastRouted = state.fullPath; }
  PageStack& list() { return list_; }
  std::string lastRouted;

 private:
  PageStack list_;
  PageStack column_;
};

// Only the pages whose titles the tests compare have a name of their own; the others share "page".
std::string nameOf(RoutePage page) {
  switch (page) {
    case RoutePage::intro: return "intro";
    case RoutePage::signIn: return "signIn";
    case RoutePage::login: return "login";
    case RoutePage::logs: return "logs";
    case RoutePage::backup: return "backup";
    case RoutePage::roomsShell: return "roomsShell";
    case RoutePage::rooms: return "rooms";
    case RoutePage::newPrivateChat: return "newPrivateChat";
    case RoutePage::settingsShell: return "settingsShell";
    case RoutePage::settings: return "settings";
    case RoutePage::settingsStyle: return "style";
    case RoutePage::chat: return "chat";
    case RoutePage::chatDetails: return "details";
    case RoutePage::chatMembers: return "members";
    default: return "page";
  }
}

class AppRoutesTest : public ::testing::Test {
 protected:
  AppRoutesTest() {
    AppRoutes::Environment environment;
    // Read through this on each call, so a test can change signedIn between two navigations
    // without a new router.
    environment.anySignedIn = [this] { return signedIn; };
    environment.setActiveClient = [this](const std::string& name) { activeClient = name; };
    environment.build = [this](RoutePage page, const RouterState& state, PageStack&) -> std::shared_ptr<StackPage> {
      ++built;
      if (page == RoutePage::chat) chatRoutes.push_back(AppRoutes::chatRouteOf(state));
      // The fragment arrives percent-escaped, so it is decoded before recording:
      // "%23room:example.org" becomes "#room:example.org".
      if (page == RoutePage::newPrivateChat) fragments.push_back(matrix::Uri::decodeComponent(state.uri.fragment()));
      // Only shells get a NamedShell. The dynamic_cast in shell() depends on this to tell pages
      // with columns from plain ones.
      if (page == RoutePage::roomsShell || page == RoutePage::settingsShell) {
        return std::make_shared<NamedShell>(nameOf(page));
      }
      return std::make_shared<NamedPage>(nameOf(page));
    };
    environment.errorPage = [](const std::string&, PageStack&) { return std::make_shared<NamedPage>("error"); };
    router = std::make_unique<Router>(root, AppRoutes::options(environment));
  }

  static std::vector<std::string> titles(const PageStack& stack) {
    std::vector<std::string> out;
    for (const auto& page : stack.pages()) out.push_back(page->title());
    return out;
  }
  // Null for an empty stack as well as for a top page that is no shell, which is what ends the
  // walk in shown().
  NamedShell* shell(const PageStack& stack) {
    return stack.top() ? dynamic_cast<NamedShell*>(stack.top()) : nullptr;
  }
  // The pages from the root down through every shell's page column.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    const PageStack* stack = &root;
    // Only the top page of a stack is followed inwards. With settings open, the root gives
    // "roomsShell", its column gives "rooms" and "settingsShell", and the column of that shell
    // gives the rest.
    while (stack) {
      auto names = titles(*stack);
      out.insert(out.end(), names.begin(), names.end());
      auto* inner = shell(*stack);
      stack = inner ? &inner->pageColumn() : nullptr;
    }
    return out;
  }

  bool signedIn = false;
  std::string activeClient;
  int built = 0;
  std::vector<ChatRoute> chatRoutes;
  std::vector<std::string> fragments;
  // Declared before the router, so it is destroyed after it: the router works on this stack by
  // reference.
  PageStack root;
  std::unique_ptr<Router> router;
};

TEST_F(AppRoutesTest, GuardsSendSignedOutUsersHomeAndSignedInUsersToTheirRooms) {
  struct Case {
    bool signedIn;
    std::string location;
    std::string lands;
  };
  const std::vector<Case> cases = {
      {false, "/", "/home"},
      {true, "/", "/rooms"},
      {false, "/rooms/!a:b", "/home"},
      {false, "/rooms/settings/style", "/home"},
      {false, "/backup", "/home"},
      {true, "/home/sign_in", "/rooms"},
      {false, "/home/sign_in", "/home/sign_in"},
      {false, "/logs", "/logs"},
      {true, "/logs", "/logs"},
      {true, "/configs", "/configs"},
      {true, "/rooms/settings/chat/emotes", "/rooms/settings/chat/emotes"},
  };
  // One router runs through all cases in order, so each navigation starts from where the last one
  // landed, not from an empty stack.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    signedIn = c.signedIn;
    router->go(c.location);
    EXPECT_EQ(router->location(), c.lands);
    // A guard's redirect has to count as a normal arrival, without leaving an error behind.
    EXPECT_FALSE(router->error());
  }
}

TEST_F(AppRoutesTest, ShellsHoldThePagesOfTheRoutesBelowThem) {
  signedIn = true;
  router->go("/rooms/!a:b/details/members");
  // The chat is no shell, so its details and members lie above it in the same column, with the
  // "rooms" page at the bottom.
  EXPECT_EQ(shown(), (std::vector<std::string>{"roomsShell", "rooms", "chat", "details", "members"}));
  EXPECT_EQ(shell(root)->lastRouted, "/rooms/:roomid/details/members");

  router->go("/rooms/settings/style");
  EXPECT_EQ(shown(), (std::vector<std::string>{"roomsShell", "rooms", "settingsShell", "settings", "style"}));

  // Unknown paths and sign-in pages without their client end on the error page.
  for (const char* location : {"/nowhere", "/rooms/!a:b/nowhere", "/home/login"}) {
    SCOPED_TRACE(location);
    // The sign-in page is tried signed out, since a signed-in user would be redirected to the
    // rooms, as the guard test shows for "/home/sign_in". The other two are tried signed in, so
    // that no guard hides the unknown path.
    signedIn = std::string(location) != "/home/login";
    router->go(location);
    EXPECT_EQ(shown(), (std::vector<std::string>{"error"}));
    EXPECT_TRUE(router->error());
  }
}

TEST_F(AppRoutesTest, DeepLinksBecomePathsWithEveryPartEscaped) {
  struct Case {
    std::string link;
    std::optional<std::string> location;
  };
  // A missing location means the link causes no redirect, which differs from "/", where the guards
  // then choose the start page. Escapes must survive: "a%2Fb" stays one path segment, whereas a
  // decoded slash would split the room id in two.
  const std::vector<Case> cases = {
      {"matrix:roomid/abc:example.org", "/rooms/!abc:example.org"},
      {"matrix:roomid/abc:example.org?action=join", "/rooms/!abc:example.org"},
      {"matrix:u/alice:example.org", "/rooms/newprivatechat#@alice:example.org"},
      {"matrix:r/room:example.org", "/rooms/newprivatechat#%23room:example.org"},
      {"matrix:roomid/a%2Fb%3Fc:example.org", "/rooms/!a%2Fb%3Fc:example.org"},
      // Not a user or alias the new-chat page could look up.
      {"matrix:u/alice", "/"},
      {"matrix:u", std::nullopt},
      {"matrix:x/y", std::nullopt},
      {"tandrelchat://open", "/rooms"},
      {"tandrelchat://open/", "/rooms"},
      {"tandrelchat://open/!abc:example.org?action=join", "/rooms/!abc:example.org?action=join"},
      {"tandrelchat://open/%23room:example.org", "/rooms/%23room:example.org"},
      {"tandrelchat://open/!abc:example.org?action=join%26client%3Dy", "/rooms/!abc:example.org?action=join%26client%3Dy"},
      // A link never starts a call, and names a room or nothing.
      {"tandrelchat://open/!abc:example.org?action=call", "/rooms/!abc:example.org"},
      {"tandrelchat://open/x?action=call&client=y", "/rooms"},
      {"tandrelchat://open/..%2Fsettings", "/rooms"},
      {"tandrelchat://elsewhere/!abc:example.org", std::nullopt},
      {"org.quorvelchat://chat/@bob:example.org", "/rooms/newprivatechat#org.quorvelchat://chat/@bob:example.org"},
      {"content://media/1", "/"},
      {"sharemedia-net.vemko.tandrelchat://x", "/"},
      {"/rooms/!a:b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(AppRoutes::deepLinkRedirect(c.link), c.location);
  }
}

TEST_F(AppRoutesTest, LinksOpenInTheAppAndNeverAddQueryKeysOrJoinACall) {
  signedIn = true;
  // Both query keys have to vanish: the action stays unset, and the empty activeClient shows that
  // the link could not switch the account.
  router->go("tandrelchat://open/!abc:example.org?action=call&client=y");
  EXPECT_EQ(router->location(), "/rooms/!abc:example.org");
  ASSERT_EQ(chatRoutes.size(), 1u);
  EXPECT_EQ(chatRoutes[0].roomId, "!abc:example.org");
  EXPECT_EQ(chatRoutes[0].action, std::nullopt);
  EXPECT_EQ(activeClient, "");

  router->go("tandrelchat://open/x?action=call&client=y");
  EXPECT_EQ(router->location(), "/rooms");
  EXPECT_EQ(activeClient, "");

  // The link turns into a fragment with "%23", and the page builder decodes it, so the recorded
  // value is the plain alias again.
  router->go("matrix:r/room:example.org");
  EXPECT_EQ(fragments, (std::vector<std::string>{"#room:example.org"}));

  // Signed out, a room link leads home.
  signedIn = false;
  // Two steps follow each other here: the link becomes a room path, then the guard sends the
  // signed-out user to "/home".
  router->go("matrix:roomid/abc:example.org");
  EXPECT_EQ(router->location(), "/home");
  router->go("content://media/1");
  EXPECT_EQ(router->location(), "/home");
}

TEST_F(AppRoutesTest, TheConversationTakesItsQueryAndAddsTheBodyAsTextNotCommands) {
  signedIn = true;
  // Each part is escaped once and must be decoded once: "%24e" becomes "$e" and "%2Fshrug%20hi"
  // becomes "/shrug hi". The client key makes the route table call setActiveClient.
  router->go("/rooms/!a:b?event=%24e&body=%2Fshrug%20hi&action=join&client=second");
  ASSERT_EQ(chatRoutes.size(), 1u);
  // This reference is used only before the next navigation, which appends to chatRoutes and may
  // move its elements.
  const auto& route = chatRoutes[0];
  EXPECT_EQ(route.roomId, "!a:b");
  EXPECT_EQ(route.eventId, "$e");
  EXPECT_EQ(route.action, "join");
  ASSERT_EQ(route.shareItems.size(), 1u);
  EXPECT_EQ(route.shareItems[0].text, "/shrug hi");
  // The body begins with a slash, yet it must be sent as plain text, since whoever wrote the
  // address chose it and not the user.
  EXPECT_FALSE(route.shareItems[0].parseCommands);
  EXPECT_EQ(activeClient, "second");

  // Share items can also be handed over with the navigation. The empty body adds no item of its
  // own, so exactly the given one remains.
  router->go("/rooms/!a:b?body=", std::vector<ShareItem>{{.text = "given"}});
  ASSERT_EQ(chatRoutes.size(), 2u);
  ASSERT_EQ(chatRoutes[1].shareItems.size(), 1u);
  EXPECT_EQ(chatRoutes[1].shareItems[0].text, "given");
}

// Compares page addresses, not titles, because a rebuilt page would have the same title. Going
// back has to lead to the parent location and keep the pages that both locations share.
TEST_F(AppRoutesTest, PagesAreKeptByKeyAndBackGoesToTheParentLocation) {
  signedIn = true;
  router->go("/rooms");
  auto* rooms = shell(root);
  ASSERT_NE(rooms, nullptr);
  auto* chatList = rooms->list().top();
  // At "/rooms" the column already holds one page; it must stay at the bottom below every chat.
  auto* empty = rooms->pageColumn().top();

  router->go("/rooms/!a:b");
  auto* chat = rooms->pageColumn().top();
  EXPECT_EQ(shell(root), rooms);
  EXPECT_EQ(rooms->pageColumn().pages().front().get(), empty);

  // The same room by an escaped id is the same page; details keep it below.
  router->go("/rooms/!a%3Ab/details");
  // Index 1 because the column now holds the "rooms" page, the chat and the details. The key
  // compares the decoded room id, so "!a%3Ab" matches "!a:b".
  EXPECT_EQ(rooms->pageColumn().pages()[1].get(), chat);

  EXPECT_TRUE(rooms->pageColumn().back());
  EXPECT_EQ(router->location(), "/rooms/!a:b");
  EXPECT_EQ(rooms->pageColumn().top(), chat);
  EXPECT_TRUE(rooms->pageColumn().back());
  EXPECT_EQ(router->location(), "/rooms");
  EXPECT_EQ(shell(root), rooms);
  EXPECT_EQ(rooms->list().top(), chatList);
  EXPECT_EQ(rooms->pageColumn().top(), empty);
  // The bottom page of the column and the list of the outermost shell have no parent to go to, so
  // back reports false and changes nothing.
  EXPECT_FALSE(rooms->pageColumn().canGoBack());
  EXPECT_FALSE(rooms->pageColumn().back());
  EXPECT_FALSE(rooms->list().canGoBack());

  // A change of the conversation's query is a fresh conversation.
  router->go("/rooms/!a:b");
  auto* first = rooms->pageColumn().top();
  router->go("/rooms/!a:b?event=%24x");
  // The old pointer is only compared and never followed, as its page may be gone by now.
  EXPECT_NE(rooms->pageColumn().top(), first);

  // The settings list goes back above its shell.
  router->go("/rooms/settings/style");
  auto* settings = shell(rooms->pageColumn());
  ASSERT_NE(settings, nullptr);
  // Unlike the rooms list, this list belongs to a shell nested below "/rooms", so it has a parent
  // location. The column goes back first, from the style page to "/rooms/settings", then the list
  // leaves the settings.
  EXPECT_TRUE(settings->list().canGoBack());
  EXPECT_TRUE(settings->pageColumn().back());
  EXPECT_EQ(router->location(), "/rooms/settings");
  EXPECT_TRUE(settings->list().back());
  EXPECT_EQ(router->location(), "/rooms");
}

// A small table of its own: redirects in a row, and navigations asked while
// the router changes its stacks.
class RouterTest : public ::testing::Test {
 protected:
  // Each test calls this once before navigating, since the router receives its routes when it is
  // constructed.
  void make(std::vector<Route> routes) {
    Router::Options options;
    options.routes = std::move(routes);
    options.errorBuilder = [](const std::string&, PageStack&) { return std::make_shared<NamedPage>("error"); };
    router = std::make_unique<Router>(root, std::move(options));
  }
  // Builds a route whose page bears its path as title. onBuilt runs before the page exists and
  // onShown when the page is shown, the two moments at which a test can ask for another
  // navigation.
  static Route page(std::string path, std::function<void()> onShown = {}, std::function<void()> onBuilt = {}) {
    return Route{.path = path,
                 .builder = [path, onShown, onBuilt](const RouterState&, PageStack&) {
                   if (onBuilt) onBuilt();
                   return std::make_shared<NamedPage>(path, onShown);
                 }};
  }

  PageStack root;
  std::unique_ptr<Router> router;
};

TEST_F(RouterTest, FiveRedirectsInARowAreFollowedAndASixthEndsOnTheErrorPage) {
  // Routes "/a0" to "/a5" each redirect to the next and "/a6" is a real page. From "/a1" that
  // takes five redirects, which is allowed; from "/a0" it takes six.
  std::vector<Route> routes;
  for (int i = 0; i < 6; ++i) {
    routes.push_back(Route{.path = "/a" + std::to_string(i),
                           .redirect = [i](const RouterState&) {
                             return std::optional<std::string>("/a" + std::to_string(i + 1));
                           }});
  }
  routes.push_back(page("/a6"));
  make(std::move(routes));

  router->go("/a1");
  EXPECT_EQ(router->location(), "/a6");
  ASSERT_NE(root.top(), nullptr);
  EXPECT_EQ(root.top()->title(), "/a6");

  router->go("/a0");
  EXPECT_EQ(router->error(), "Too many redirects");
  EXPECT_EQ(root.top()->title(), "error");
}

TEST_F(RouterTest, ANavigationAskedWhileTheStacksChangeLandsAfterTheChange) {
  // The callbacks capture this variable by reference, because the router does not exist yet when
  // the routes are made. It has to be set before the first navigation runs one of them.
  Router* self = nullptr;
  std::vector<std::string> seen;
  make({page("/a"), page("/b", [&] {
          seen.push_back("shown /b at " + self->location());
          self->go("/c");
        }),
        page("/c"), page("/d", {}, [&] { self->go("/a"); })});
  self = router.get();

  router->go("/b");
  // The request for "/c" came while "/b" was being shown, so it waits in the event queue: until
  // that is pumped, location and stack must still agree on "/b".
  EXPECT_EQ(router->location(), "/b");
  EXPECT_EQ(root.top()->title(), "/b");
  EXPECT_EQ(seen, (std::vector<std::string>{"shown /b at /b"}));
  testing::pumpEventQueue();
  EXPECT_EQ(router->location(), "/c");
  EXPECT_EQ(root.top()->title(), "/c");

  // From a page's constructor.
  router->go("/d");
  // Here the request comes while "/d" is still being built. The page must be placed first, and
  // only then does the router move on to "/a".
  EXPECT_EQ(root.top()->title(), "/d");
  testing::pumpEventQueue();
  EXPECT_EQ(router->location(), "/a");
}

// A page with work of its own, as a page's controller has.
class WorkingPage : public StackPage {
 public:
  explicit WorkingPage(std::string name) { setTitle(std::move(name)); }
  template <class F>
  void spawn(F&& fn) {
    scope_.spawn(std::forward<F>(fn));
  }

 private:
  // Owned by the page, so work still running in it ends with the page.
  async::CancellationScope scope_;
};

// The login page is built inside a call made by the picker's own work. It must not inherit the
// picker's cancellation, or its later work would die along with the picker.
TEST_F(RouterTest, APageBuiltForTheWorkOfAnotherPageKeepsItsWorkWhenThatPageGoes) {
  std::vector<std::string> log;
  // Weak pointers, so that the test can reach the pages without keeping them alive; only then can
  // expired() show that the picker is really gone.
  std::weak_ptr<WorkingPage> from;
  std::weak_ptr<WorkingPage> to;
  async::Completer<void> connected;
  async::Completer<void> signedIn;
  Router* self = nullptr;
  auto working = [&](std::string path, std::weak_ptr<WorkingPage>& built) {
    return Route{.path = path, .builder = [path, &built](const RouterState&, PageStack&) {
                   auto page = std::make_shared<WorkingPage>(path);
                   built = page;
                   return page;
                 }};
  };
  make({working("/picker", from), working("/login", to)});
  self = router.get();
  router->go("/picker");
  // The picker's work goes on to the password page, which replaces it.
  from.lock()->spawn([&]() -> async::Future<void> {
    co_await connected.future();
    self->go("/login");
    log.push_back("picker done");
  });
  // Resumes the picker's work, which navigates from within itself and so leads to the removal of
  // the page that owns it.
  connected.complete();
  testing::pumpEventQueue();
  EXPECT_EQ(router->location(), "/login");
  EXPECT_TRUE(from.expired());
  ASSERT_FALSE(to.expired());

  to.lock()->spawn([&]() -> async::Future<void> {
    co_await signedIn.future();
    log.push_back("signed in");
  });
  signedIn.complete();
  testing::pumpEventQueue();
  // The first entry shows that the picker's work ran on past its navigation, the second that the
  // new page's work outlived the picker.
  EXPECT_EQ(log, (std::vector<std::string>{"picker done", "signed in"}));
}

}  // namespace
}  // namespace tandrel::app
