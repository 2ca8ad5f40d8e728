/*
 * Resolves a location to a chain of nested routes and puts their pages on the stacks. go() enters
 * navigate(), which follows redirects and calls match() until a location stands; show() then
 * reuses or builds the pages and setStacks() hands them over. A location that leads nowhere, or a
 * page that fails to build, ends in showError() instead. matches_ holds the chain now shown and
 * placed_ the pages on each stack; parentLocation() and pageOf() answer from them. Matches point
 * into options_.routes, so that table must stay unchanged while the router lives.
 */
#include "app/config/router.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/microtask.hpp"

namespace tandrel::app {
namespace {

// Empty segments are dropped: "/rooms//a/" gives "rooms" and "a", while "" and "/" both give none.
std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    if (end > at) segments.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return segments;
}

// Parses a location; a fragment may hold what a URI would escape ("#" of an
// alias after the one that starts it).
std::optional<matrix::Uri> parseLocation(std::string_view text) {
  if (auto uri = matrix::Uri::tryParse(text)) return uri;
  const auto hash = text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  auto base = matrix::Uri::tryParse(text.substr(0, hash));
  if (!base) return std::nullopt;
  auto parts = base->parts();
  parts.fragment = std::string(text.substr(hash + 1));
  try {
    return matrix::Uri::build(std::move(parts));
  } catch (const matrix::UriFormatException&) {
    return std::nullopt;
  }
}

// The routes from the outermost to the one that takes the last segment.
bool matchInto(const std::vector<Route>& routes, const std::vector<std::string>& segments, std::size_t at,
               const std::string& parentPattern, std::vector<std::pair<const Route*, std::size_t>>& chain) {
  // Siblings are tried in table order and the first that leads to a full match wins, so a ":name"
  // route must stand after the literal ones it would also accept.
  for (const auto& route : routes) {
    const auto own = segmentsOf(route.path);
    if (at + own.size() > segments.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < own.size() && fits; ++i) {
      fits = own[i].starts_with(':') || own[i] == segments[at + i];
    }
    if (!fits) continue;
    const auto next = at + own.size();
    chain.emplace_back(&route, next);
    // A shell cannot end a match: it takes no segment, so one of its children has to.
    if (next == segments.size() && !route.shell) return true;
    if (matchInto(route.routes, segments, next, parentPattern, chain)) return true;
    // The branch fitted so far but led nowhere; without this its routes would stay in the chain of
    // the one that matches.
    chain.pop_back();
  }
  return false;
}

// A shell's empty path keeps the parent's pattern and a leading "/" replaces it; anything else is
// appended, so "/rooms" and ":roomid" give "/rooms/:roomid".
std::string joinPattern(const std::string& parent, const std::string& path) {
  if (path.empty()) return parent;
  if (path.starts_with('/')) return path;
  return (parent == "/" || parent.empty() ? "/" : parent + "/") + path;
}

}  // namespace

std::optional<std::string> RouterState::pathParameter(const std::string& name) const {
  auto found = pathParameters.find(name);
  if (found == pathParameters.end()) return std::nullopt;
  return found->second;
}

RouteShell::~RouteShell() = default;
RouteFollower::~RouteFollower() = default;

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" gives
// "%C3%A9", and "/" (0x2F) gives "%2F".
std::string Router::encodeSegment(std::string_view text) {
  static constexpr std::string_view kLiteral = "-._~!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Unsigned, because a negative char would give a negative index into kHex after the shift.
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kLiteral.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

Router::Router(PageStack& root, Options options) : root_(root), options_(std::move(options)) {}

// Queued navigations and the stacks' back handlers hold this flag too and test it before they
// touch the router.
Router::~Router() { *alive_ = false; }

void Router::go(std::string location, std::any extra) {
  if (busy_) {
    // Not inside this navigation: once it is done.
    async::scheduleMicrotask([this, alive = alive_, location = std::move(location), extra = std::move(extra)] {
      if (*alive) go(location, extra);
    });
    return;
  }
  busy_ = true;
  // Clears the flag even when navigate() throws; otherwise every later go() would only queue
  // itself again.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{busy_};
  zone_->run([&] { navigate(std::move(location), std::move(extra)); });
}

bool Router::back() {
  auto parent = parentLocation();
  if (!parent) return false;
  go(*parent);
  return true;
}

std::optional<std::string> Router::parentLocation() const {
  // From the error page, the start.
  if (error_) return "/";
  // The route above the innermost one that has a page of its own.
  if (matches_.empty()) return std::nullopt;
  // Starts one above the innermost match. The signed type lets a chain of one start at -1 and skip
  // the loop.
  for (auto i = static_cast<std::ptrdiff_t>(matches_.size()) - 2; i >= 0; --i) {
    const auto& match = matches_[i];
    if (match.route->builder && !match.route->shell) return match.state.matchedLocation;
  }
  return std::nullopt;
}

// A shell has the pattern of the route above it; the search runs from the outermost match, so that
// route's page is found first.
std::shared_ptr<StackPage> Router::pageOf(const std::string& fullPath) const {
  for (const auto& match : matches_) {
    if (match.state.fullPath != fullPath) continue;
    for (const auto& [stack, placed] : placed_) {
      for (const auto& entry : placed) {
        if (entry.key == match.state.pageKey) return entry.page;
      }
    }
  }
  return nullptr;
}

std::optional<std::vector<Router::Match>> Router::match(const matrix::Uri& uri, const std::any& extra) const {
  // The raw segments keep their escapes; parameters are decoded.
  const auto segments = segmentsOf(uri.path());
  std::vector<std::pair<const Route*, std::size_t>> chain;
  if (!matchInto(options_.routes, segments, 0, "", chain)) return std::nullopt;
  std::vector<Match> matches;
  std::string pattern;
  std::map<std::string, std::string> parameters;
  std::size_t at = 0;
  for (const auto& [route, end] : chain) {
    const auto own = segmentsOf(route->path);
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (own[i].starts_with(':')) parameters[own[i].substr(1)] = matrix::Uri::decodeComponent(segments[at + i]);
    }
    pattern = joinPattern(pattern, route->path);
    at = end;
    // In one spelling, so that an escaped and a plain id are one page.
    std::string matched = "/";
    for (std::size_t i = 0; i < end; ++i) {
      matched += (i ? "/" : "") + encodeSegment(matrix::Uri::decodeComponent(segments[i]));
    }
    RouterState state{uri, parameters, extra, pattern.empty() ? "/" : pattern, matched, {}};
    // The key function may read any other field of the state, so it runs after they are filled.
    state.pageKey = route->pageKey ? route->pageKey(state) : matched;
    matches.push_back({route, std::move(state)});
  }
  return matches;
}

// Each redirect restarts the loop with the new location and the same extra, so the top redirect
// sees the result of the routes' redirects as well.
void Router::navigate(std::string location, std::any extra) {
  int redirects = 0;
  auto redirectTo = [&](std::string next) {
    matrix::Logs::instance().d("Redirect from " + location + " to " + next);
    location = std::move(next);
    // With a limit of 5 the fifth redirect still passes and the sixth gives false.
    return ++redirects <= kRedirectLimit;
  };
  while (true) {
    if (options_.redirect) {
      // A redirect to the location already held counts as none, so a guard may name its own page
      // without looping.
      if (auto next = options_.redirect(location); next && *next != location) {
        if (!redirectTo(std::move(*next))) return showError("Too many redirects");
        continue;
      }
    }
    auto uri = parseLocation(location);
    if (!uri) return showError("Not a location: " + location);
    auto matches = match(*uri, extra);
    if (!matches) return showError("No route for " + location);
    std::optional<std::string> next;
    for (const auto& m : *matches) {
      if (!m.route->redirect) continue;
      next = m.route->redirect(m.state);
      if (next && *next != location) break;
      next.reset();
    }
    if (next) {
      if (!redirectTo(std::move(*next))) return showError("Too many redirects");
      continue;
    }
    if (std::none_of(matches->begin(), matches->end(), [](const Match& m) { return m.route->builder != nullptr; })) {
      return showError("No page for " + location);
    }
    // Set before the pages are built, so a builder that asks for location() gets the new one.
    // state() still answers for the previous navigation until show() stores the matches.
    location_ = location;
    error_.reset();
    try {
      show(std::move(*matches));
    } catch (...) {
      const auto reason = matrix::describeException(std::current_exception());
      matrix::Logs::instance().e("Unable to show " + location, reason);
      // showError() emits the changed signal itself, hence the return before the emit below.
      showError(reason);
      return;
    }
    changed_.emit();
    return;
  }
}

// Plans every stack first and hands the pages over last, so a builder that throws leaves the
// stacks as they were.
void Router::show(std::vector<Match> matches) {
  if (options_.beforeBuild) options_.beforeBuild(matches.back().state);
  std::map<PageStack*, std::vector<Placed>> plan;
  std::vector<PageStack*> order{&root_};
  std::map<PageStack*, std::optional<std::string>> listBack;
  std::vector<RouteShell*> shells;
  // The location of the last route with a page outside a shell.
  std::optional<std::string> above;
  PageStack* into = &root_;
  plan[into];
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto& m = matches[i];
    if (!m.route->builder) continue;
    std::shared_ptr<StackPage> page;
    // A page is reused only from the same stack under the same key. Its builder does not run then,
    // so a route whose page depends on more than its matched path needs a pageKey.
    if (auto placed = placed_.find(into); placed != placed_.end()) {
      for (const auto& entry : placed->second) {
        if (entry.key == m.state.pageKey) page = entry.page;
      }
    }
    if (!page) page = m.route->builder(m.state, *into);
    if (!page) throw std::logic_error("The route " + m.state.fullPath + " built no page");
    plan[into].push_back({m.state.pageKey, page});
    if (!m.route->shell) {
      above = m.state.matchedLocation;
      continue;
    }
    auto* shell = dynamic_cast<RouteShell*>(page.get());
    if (!shell) throw std::logic_error("The shell route " + m.state.fullPath + " built no shell");
    shells.push_back(shell);
    // Its list stands for the shell's first route: back goes above that.
    if (auto* list = shell->listColumn()) listBack[list] = above;
    into = &shell->pageColumn();
    plan[into];
    order.push_back(into);
  }
  // Runs after the last builder, so shells do not hear of a navigation that failed to build.
  for (auto* shell : shells) shell->routed(matches.back().state);
  matches_ = std::move(matches);
  listBack_ = std::move(listBack);
  for (auto& [list, target] : listBack_) {
    takeStack(*list);
    list->setBackBeyondFirst(target.has_value());
  }
  setStacks(std::move(plan), std::move(order));
}

void Router::showError(std::string reason) {
  matrix::Logs::instance().w("Router: " + reason);
  error_ = reason;
  matches_.clear();
  listBack_.clear();
  std::map<PageStack*, std::vector<Placed>> plan;
  // An errorBuilder is required, while redirect and beforeBuild may be left empty.
  plan[&root_].push_back({"error", options_.errorBuilder(reason, root_)});
  setStacks(std::move(plan), {&root_});
  // Has to follow setStacks(), which switches this off for each stack it fills.
  root_.setBackBeyondFirst(true);
  changed_.emit();
}

void Router::takeStack(PageStack& stack) {
  // The stack may outlive the router, and the router the stack.
  stack.setBackHandler([this, alive = alive_, &stack] {
    if (!*alive) return false;
    // Looked up at the time of the call, so the handler follows later changes of listBack_. A list
    // without a target leaves the back request unhandled.
    if (auto list = listBack_.find(&stack); list != listBack_.end()) {
      if (!list->second) return false;
      go(*list->second);
      return true;
    }
    return back();
  });
}

void Router::setStacks(std::map<PageStack*, std::vector<Placed>> plan, std::vector<PageStack*> order) {
  // Stacks that left with their shell forget their pages.
  for (auto it = placed_.begin(); it != placed_.end();) {
    it = plan.contains(it->first) ? std::next(it) : placed_.erase(it);
  }
  // The innermost first: a shell arrives with its pages in place.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto* stack = *it;
    takeStack(*stack);
    std::vector<std::shared_ptr<StackPage>> pages;
    for (const auto& entry : plan[stack]) pages.push_back(entry.page);
    // Recorded before setPages(), so pageOf() already finds this stack's new pages when they are
    // shown.
    placed_[stack] = plan[stack];
    stack->setBackBeyondFirst(false);
    stack->setPages(std::move(pages));
  }
}

}  // namespace tandrel::app
