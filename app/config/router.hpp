#pragma once

// A router with declarative routes over page stacks, without GTK. A
// navigation is resolved whole before anything changes: the top redirect
// (deep links), then the route that matches and the redirects of its routes
// from the outermost in, at most kRedirectLimit in a row; then the pages of
// the matched routes are taken from the stacks (by page key) or built, and
// each stack changes once (PageStack::setPages), the innermost first.
//
// The routes form a tree; each declares the segments it adds under its
// parent. A shell route adds none: its page (a RouteShell) holds the pages
// of the routes below it in a column of its own, so a page always stays in
// the stack it was built for. Back goes to the parent location: the
// location of the nearest route above the top page that has a page.
//
// A navigation asked while the router resolves or changes its stacks (from
// a guard, a page's constructor, pageShown() or pageHidden()) is queued to
// the main loop and runs once this one is done.

#include <sigc++/signal.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/widgets/page_stack.hpp"
#include "matrix/src/utils/async/zone.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {

// What guards and page builders see of one navigation at one route.
struct RouterState {
  // The location: path, query and fragment, percent-encoded.
  matrix::Uri uri;
  // Decoded values of the ":name" segments matched so far.
  std::map<std::string, std::string> pathParameters;
  // Whatever the navigating code handed over; not part of the location.
  std::any extra;
  // The matched route's pattern, "/rooms/:roomid/details".
  std::string fullPath;
  // The part of the path this route matched, "/rooms/!a/details".
  std::string matchedLocation;
  std::string pageKey;

  std::string location() const { return uri.toString(); }
  std::optional<std::string> queryParameter(std::string_view key) const { return uri.queryParameter(key); }
  std::optional<std::string> pathParameter(const std::string& name) const;
};

// The page of a shell route: the pages of the routes below it go into its
// page column; it keeps the page of its list column itself.
class RouteShell {
 public:
  virtual ~RouteShell();
  virtual PageStack& pageColumn() = 0;
  virtual PageStack* listColumn() { return nullptr; }
  // Every navigation through the shell, before any stack changes.
  virtual void routed(const RouterState&) {}
};

// A page that follows the location while it is shown beside the routed
// pages (a shell's list: the open room, the active space).
class RouteFollower {
 public:
  virtual ~RouteFollower();
  virtual void routeChanged(const RouterState& state) = 0;
};

struct Route {
  // Another location, or none to go on.
  using Redirect = std::function<std::optional<std::string>(const RouterState&)>;
  // `into` is the stack the page will be on.
  using Builder = std::function<std::shared_ptr<StackPage>(const RouterState&, PageStack& into)>;
  using PageKey = std::function<std::string(const RouterState&)>;

  // Segments under the parent: "/home" at the top, "sign_in", ":roomid"
  // below; "/" is the route of the empty path. Empty for a shell.
  std::string path;
  // None for a route that only redirects.
  Builder builder;
  Redirect redirect;
  // The matched location when none is given.
  PageKey pageKey;
  std::vector<Route> routes;
  bool shell = false;
};

class Router {
 public:
  // Redirects in a row that a navigation may take; one more ends on the
  // error page.
  static constexpr int kRedirectLimit = 5;

  struct Options {
    std::vector<Route> routes;
    // Applied to every location, as given, before the routes' own
    // redirects: another location, or none to go on.
    std::function<std::optional<std::string>(const std::string& location)> redirect;
    // The page for a location that cannot be shown, with the reason.
    std::function<std::shared_ptr<StackPage>(const std::string& reason, PageStack& into)> errorBuilder;
    // Once per navigation, with the innermost route's state, before any
    // page is built.
    std::function<void(const RouterState&)> beforeBuild;
  };

  Router(PageStack& root, Options options);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A path with query and fragment, or a link the top redirect knows.
  void go(std::string location, std::any extra = {});
  // To the parent location; false where there is none.
  bool back();

  // The location shown; "" before the first navigation.
  const std::string& location() const { return location_; }
  // Why the error page is shown; none while a route is shown.
  const std::optional<std::string>& error() const { return error_; }
  std::optional<std::string> parentLocation() const;
  // The innermost route's state of the location shown.
  const RouterState* state() const { return matches_.empty() ? nullptr : &matches_.back().state; }
  // A page of the location shown, by its route's pattern.
  std::shared_ptr<StackPage> pageOf(const std::string& fullPath) const;

  // Escapes what one path segment may not hold literally ("/", "?", "#",
  // "%", spaces and the like); ids stay readable ("!a:b", "@u:b").
  static std::string encodeSegment(std::string_view text);

  // After each navigation that changed what is shown.
  sigc::signal<void()>& signal_changed() { return changed_; }

 private:
  struct Match {
    const Route* route;
    RouterState state;
  };
  struct Placed {
    std::string key;
    std::shared_ptr<StackPage> page;
  };

  void navigate(std::string location, std::any extra);
  std::optional<std::vector<Match>> match(const matrix::Uri& uri, const std::any& extra) const;
  void show(std::vector<Match> matches);
  void showError(std::string reason);
  void setStacks(std::map<PageStack*, std::vector<Placed>> plan, std::vector<PageStack*> order);
  void takeStack(PageStack& stack);

  PageStack& root_;
  Options options_;
  bool busy_ = false;
  std::string location_;
  std::optional<std::string> error_;
  std::vector<Match> matches_;
  // The pages on each stack the router fills, with their keys.
  std::map<PageStack*, std::vector<Placed>> placed_;
  // Shells' list columns and where back goes from each.
  std::map<PageStack*, std::optional<std::string>> listBack_;
  sigc::signal<void()> changed_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Pages are built in the zone the router was made in, not in the zone of
  // the work that asked for the navigation: a page's work would otherwise
  // end with the page it came from.
  std::shared_ptr<async::Zone> zone_ = async::Zone::current();
};

}  // namespace tandrel::app
