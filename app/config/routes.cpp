/*
 * Builds the route table for the Router and turns links from outside into locations of that table.
 * options() ties it together: the router first passes a location through deepLinkRedirect(), then
 * runs the guards of the matched routes, then switches the account if the query asks for it, and
 * last has Environment::build make the pages. Those pages can read their parameters back from the
 * RouterState with chatRouteOf() and loginClientOf(). Nothing is stored between calls; the
 * closures in the table each hold a copy of the Environment.
 */
#include "app/config/routes.hpp"

#include <stdexcept>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace tandrel::app {
namespace {

using matrix::MatrixIdExtension;
using matrix::Uri;

// Names the state that is turned away, not the one let in: signedIn sends signed-in users to
// "/rooms", so it belongs on the sign-in pages, and signedOut sends the others to "/home".
enum class Guard { none, signedIn, signedOut };

// A room a link may open: a room id or an alias, with something after the sigil.
bool isRoomIdOrAlias(const std::string& id) {
  // The size is tested first because front() on an empty string is undefined. A user id such as
  // "@u:b" is refused here.
  if (id.size() < 2 || (id.front() != '!' && id.front() != '#')) return false;
  return MatrixIdExtension::isValidMatrixIdStrict(id);
}

// A fragment holds anything but "#" and what a URI escapes anyway.
std::string encodeFragment(std::string_view text) {
  // "/" and "?" stay literal, as a fragment may hold both. The rest goes through encodeSegment()
  // one byte at a time, so "#a:b" becomes "%23a:b".
  std::string out;
  for (const char c : text) {
    if (c == '/' || c == '?') {
      out += c;
    } else {
      out += Router::encodeSegment(std::string_view(&c, 1));
    }
  }
  return out;
}

std::string newChatLocation(std::string_view identifier) {
  return "/rooms/newprivatechat#" + encodeFragment(identifier);
}

}  // namespace

// Asks the same question as loggedOutRedirect() with the opposite answer, so "/home" and "/rooms"
// cannot send a user back and forth.
std::optional<std::string> AppRoutes::loggedInRedirect(const Environment& environment) {
  if (environment.anySignedIn()) return "/rooms";
  return std::nullopt;
}

std::optional<std::string> AppRoutes::loggedOutRedirect(const Environment& environment) {
  if (environment.anySignedIn()) return std::nullopt;
  return "/home";
}

std::optional<std::string> AppRoutes::deepLinkRedirect(std::string_view location) {
  // Tested before parsing because the whole link, prefix included, is handed on as the identifier.
  if (location.starts_with("org.quorvelchat://chat/")) return newChatLocation(location);
  const auto uri = Uri::tryParse(location);
  // Locations of the table have no scheme and leave here. That also ends the redirect loop, since
  // the router passes the results of this method through it again.
  if (!uri || !uri->hasScheme()) return std::nullopt;
  const auto& scheme = uri->scheme();
  if (scheme == "content" || scheme == "sharemedia-org.quorvelchat.app" ||
      scheme == "sharemedia-net.vemko.tandrelchat") {
    matrix::Logs::instance().d("Content sharing is not handled by the router: " + std::string(location));
    // The table sends "/" on to "/rooms" or "/home", so such a link uses two of the redirects the
    // router allows.
    return "/";
  }
  std::vector<std::string> segments;
  try {
    segments = uri->pathSegments();
  } catch (const matrix::UriFormatException&) {
    return "/";
  }
  // These links carry the id without its sigil, so the kind decides which one is put back:
  // "matrix:u/u:b" gives "@u:b" and "matrix:r/a:b" gives "#a:b". Segments after the second are
  // ignored.
  if (scheme == "matrix" && segments.size() >= 2) {
    const auto& kind = segments[0];
    const auto& id = segments[1];
    if (kind == "roomid") {
      const auto roomId = "!" + id;
      if (!isRoomIdOrAlias(roomId)) return "/";
      return "/rooms/" + Router::encodeSegment(roomId);
    }
    if (kind == "r" || kind == "u") {
      const auto identifier = (kind == "r" ? "#" : "@") + id;
      if (!MatrixIdExtension::isValidMatrixIdStrict(identifier)) return "/";
      return newChatLocation(identifier);
    }
  }
  if (scheme == "tandrelchat" && uri->host() == "open") {
    if (segments.empty() || segments[0].empty()) return "/rooms";
    // Anything else, or a room the link does not name well, opens the list.
    if (!isRoomIdOrAlias(segments[0])) return "/rooms";
    // The escape matters for aliases: "#a:b" becomes "/rooms/%23a:b", while a bare "#" would start
    // a fragment and lose the room.
    auto target = "/rooms/" + Router::encodeSegment(segments[0]);
    // A link from outside never starts a call.
    if (auto action = uri->queryParameter("action"); action && !action->empty() && *action != "call") {
      target += "?action=" + Uri::encodeQueryComponent(*action);
    }
    return target;
  }
  return std::nullopt;
}

ChatRoute AppRoutes::chatRouteOf(const RouterState& state) {
  ChatRoute route;
  route.roomId = state.pathParameter("roomid").value_or("");
  route.eventId = state.queryParameter("event");
  route.action = state.queryParameter("action");
  // The pointer form of any_cast gives null for an empty extra or one of another type, so a
  // conversation opened without share items does not throw.
  if (const auto* items = std::any_cast<std::vector<ShareItem>>(&state.extra)) route.shareItems = *items;
  if (auto body = state.queryParameter("body"); body && !body->empty()) {
    route.shareItems.push_back({.text = *body, .parseCommands = false});
  }
  return route;
}

std::shared_ptr<matrix::Client> AppRoutes::loginClientOf(const RouterState& state) {
  const auto* client = std::any_cast<std::shared_ptr<matrix::Client>>(&state.extra);
  // A null client counts as missing. When a builder calls this, the router catches the exception
  // and shows its error page.
  if (!client || !*client) throw std::invalid_argument("The login page needs the client to sign in with");
  return *client;
}

std::vector<Route> AppRoutes::routes(const Environment& environment) {
  auto guard = [environment](Guard kind) -> Route::Redirect {
    switch (kind) {
      case Guard::signedIn:
        return [environment](const RouterState&) { return loggedInRedirect(environment); };
      case Guard::signedOut:
        return [environment](const RouterState&) { return loggedOutRedirect(environment); };
      case Guard::none:
        break;
    }
    // An empty function, which the router skips when it runs the redirects.
    return nullptr;
  };
  auto page = [environment](RoutePage kind) -> Route::Builder {
    return [environment, kind](const RouterState& state, PageStack& into) {
      // Called only for its exception: a login page without a client fails before anything is
      // built.
      if (kind == RoutePage::login || kind == RoutePage::addAccountLogin) loginClientOf(state);
      return environment.build(kind, state, into);
    };
  };
  auto route = [&](std::string path, RoutePage kind, Guard g, std::vector<Route> children = {}) {
    return Route{.path = std::move(path),
                 .builder = page(kind),
                 .redirect = guard(g),
                 .pageKey = {},
                 .routes = std::move(children),
                 .shell = false};
  };
  using P = RoutePage;
  const auto in = Guard::signedIn;
  const auto out = Guard::signedOut;
  const auto none = Guard::none;

  auto chat = route(":roomid", P::chat, out,
                    {route("search", P::chatSearch, out), route("encryption", P::chatEncryption, out),
                     route("invite", P::invite, out),
                     route("details", P::chatDetails, out,
                           {route("access", P::chatAccess, out), route("members", P::chatMembers, out),
                            route("permissions", P::chatPermissions, out),
                            route("invite", P::detailsInvite, out), route("emotes", P::roomEmotes, out)})});
  // A change of the conversation's query builds a fresh one.
  chat.pageKey = [](const RouterState& state) {
    const auto& query = state.uri.query();
    // "/rooms/!a" and "/rooms/!a/details" share the key "/rooms/!a", so opening the details keeps
    // the conversation; "/rooms/!a?event=x" has another key.
    return state.matchedLocation + (query.empty() ? "" : "?" + query);
  };
  auto newChat = route("newprivatechat", P::newPrivateChat, out);
  // The default key leaves out the fragment, so chats with two different people would share one
  // page.
  newChat.pageKey = [](const RouterState& state) { return "new_chat_" + state.uri.fragment(); };

  auto settings = route(
      "settings", P::settings, out,
      {route("notifications", P::settingsNotifications, out), route("style", P::settingsStyle, out),
       route("devices", P::devices, out), route("chat", P::settingsChat, out, {route("emotes", P::userEmotes, none)}),
       route("addaccount", P::addAccount, out,
             {route("sign_in", P::addAccountSignIn, out), route("sign_up", P::addAccountSignUp, out),
              route("login", P::addAccountLogin, out)}),
       route("homeserver", P::settingsHomeserver, out),
       route("security", P::settingsSecurity, out,
             {route("password", P::settingsPassword, out), route("ignorelist", P::settingsIgnoreList, out),
              route("3pid", P::settings3Pid, out)})});
  auto settingsShell = Route{.path = "",
                             .builder = page(P::settingsShell),
                             .redirect = nullptr,
                             .pageKey = [](const RouterState&) { return std::string("settings_shell"); },
                             .routes = {std::move(settings)},
                             .shell = true};

  // ":roomid" accepts any segment, so the conversation must stay last; placed earlier it would
  // take "archive" or "settings" for a room.
  auto rooms = route("/rooms", P::rooms, out,
                     {route("archive", P::archive, out, {route(":roomid", P::archivedChat, out)}), std::move(newChat),
                      route("newgroup", P::newGroup, out), route("newspace", P::newSpace, out),
                      std::move(settingsShell), std::move(chat)});
  auto roomsShell = Route{.path = "",
                          .builder = page(P::roomsShell),
                          .redirect = nullptr,
                          .pageKey = [](const RouterState&) { return std::string("rooms_shell"); },
                          .routes = {std::move(rooms)},
                          .shell = true};

  std::vector<Route> table;
  // The redirect always names another location, so no page is needed here.
  table.push_back(Route{.path = "/",
                        .builder = nullptr,
                        .redirect =
                            [environment](const RouterState&) {
                              return std::optional<std::string>(environment.anySignedIn() ? "/rooms" : "/home");
                            },
                        .pageKey = {},
                        .routes = {},
                        .shell = false});
  table.push_back(route("/home", P::intro, in,
                        {route("sign_in", P::signIn, in), route("sign_up", P::signUp, in), route("login", P::login, in)}));
  // The routes from here to "/backup" lie outside the rooms shell, so showing one takes the shell
  // off the root stack. They have no parent, and back() gives false there.
  table.push_back(route("/logs", P::logs, none));
  table.push_back(route("/configs", P::configs, none));
  table.push_back(route("/backup", P::backup, out));
  table.push_back(std::move(roomsShell));
  return table;
}

Router::Options AppRoutes::options(Environment environment) {
  Router::Options options;
  options.routes = routes(environment);
  options.redirect = [](const std::string& location) { return deepLinkRedirect(location); };
  options.errorBuilder = environment.errorPage;
  // Runs after the guards and before the builders, so pages are built with the chosen account
  // active. Without a "client" key the active account stays.
  options.beforeBuild = [environment](const RouterState& state) {
    if (auto name = state.queryParameter("client")) environment.setActiveClient(*name);
  };
  return options;
}

}  // namespace tandrel::app
