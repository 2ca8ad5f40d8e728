#pragma once

// The route table of the app: every page by its path, the two shells that
// put a list column beside the page on wide windows, the guards that send a
// signed-out user to the start page and a signed-in one away from it, and
// the redirect in front of the table that turns deep links into paths.
//
// The table names its pages (RoutePage); what builds them is the app's
// (the views) or a test's, so the table is tested without a display.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/router.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

enum class RoutePage {
  intro,
  signIn,
  signUp,
  login,
  logs,
  configs,
  backup,
  // The outer shell: the chat list beside the page.
  roomsShell,
  // "/rooms": the page column's empty page beside the chat list.
  rooms,
  archive,
  archivedChat,
  newPrivateChat,
  newGroup,
  newSpace,
  // The settings shell: the settings list beside the settings page.
  settingsShell,
  settings,
  settingsNotifications,
  settingsStyle,
  devices,
  settingsChat,
  userEmotes,
  addAccount,
  addAccountSignIn,
  addAccountSignUp,
  addAccountLogin,
  settingsHomeserver,
  settingsSecurity,
  settingsPassword,
  settingsIgnoreList,
  settings3Pid,
  chat,
  chatSearch,
  chatEncryption,
  invite,
  chatDetails,
  chatAccess,
  chatMembers,
  chatPermissions,
  detailsInvite,
  roomEmotes,
  // Not routes of their own: the pages of the shells' list columns, made
  // once with their shell.
  chatList,
  settingsList,
};

// Something handed to a conversation to send. A text from a link is sent as
// it stands: a leading "/" is not read as a command.
struct ShareItem {
  std::string text;
  bool parseCommands = false;
};

// What a conversation page is opened with.
struct ChatRoute {
  std::string roomId;
  std::optional<std::string> eventId;
  std::optional<std::string> action;
  std::vector<ShareItem> shareItems;
};

class AppRoutes {
 public:
  // What the table needs of the app.
  struct Environment {
    // Whether any account is signed in (its client holds an access token).
    std::function<bool()> anySignedIn;
    // The "client" query key: makes the account of that name active; a
    // name no account has changes nothing.
    std::function<void(const std::string& clientName)> setActiveClient;
    std::function<std::shared_ptr<StackPage>(RoutePage page, const RouterState& state, PageStack& into)> build;
    std::function<std::shared_ptr<StackPage>(const std::string& reason, PageStack& into)> errorPage;
  };

  static std::vector<Route> routes(const Environment& environment);
  // The router's configuration: the table, the deep-link redirect, the
  // error page and the account switch.
  static Router::Options options(Environment environment);

  // A deep link's location; none for a location that is no deep link.
  // Every part taken from the link is escaped for its place, a room must be
  // a valid room id or alias, and a link never starts a call.
  static std::optional<std::string> deepLinkRedirect(std::string_view location);

  // "/rooms" when any account is signed in, else none.
  static std::optional<std::string> loggedInRedirect(const Environment& environment);
  // None when any account is signed in, else "/home".
  static std::optional<std::string> loggedOutRedirect(const Environment& environment);

  // The conversation's parameters: the room, "event", "action", and the
  // share items of the extra with the text of "body" added.
  static ChatRoute chatRouteOf(const RouterState& state);
  // The client a sign-in page needs as its extra; throws without one.
  static std::shared_ptr<matrix::Client> loginClientOf(const RouterState& state);
};

}  // namespace tandrel::app
