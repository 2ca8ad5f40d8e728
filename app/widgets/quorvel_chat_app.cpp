/*
 * Builds the app's root widget and ties the signed-in state to navigation. The constructor nests
 * the widgets, gives the router callbacks for the state and for building pages, and connects the
 * state's signals to routes and messages; start() then makes the first navigation. When the router
 * needs a page it calls build(), which prefers a builder from registerPage() and otherwise makes a
 * shell or a placeholder. One instance at a time is reachable through the static router() and
 * running(), from the end of its router's construction until its destructor.
 */
#include "app/widgets/quorvel_chat_app.hpp"

#include <glib.h>
#include <gtkmm/box.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "app/widgets/app_lock_widget.hpp"
#include "app/widgets/layouts/placeholder_page.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/page_stack_view.hpp"
#include "app/widgets/shell_page.hpp"
#include "app/widgets/snack_bar_host.hpp"
#include "app/widgets/update_banner.hpp"
#include "app/widgets/widget_page_dialogs.hpp"
#include "engine/view_context.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"

namespace tandrel::app {
namespace {

// Not owned. Set once router_ exists and cleared by the destructor, if it still names that
// instance.
QuorvelChatApp* runningApp = nullptr;

// Shared by all instances and created at first use, so pages can be registered before any app
// object exists.
std::map<RoutePage, QuorvelChatApp::PageBuilder>& registered() {
  static std::map<RoutePage, QuorvelChatApp::PageBuilder> builders;
  return builders;
}

// The title of a page that is not drawn yet.
std::string titleOf(RoutePage page, const l10n::L10n& l10n) {
  using P = RoutePage;
  switch (page) {
    case P::signIn:
    case P::addAccountSignIn: return std::string(l10n.signIn());
    case P::login:
    case P::addAccountLogin: return std::string(l10n.login());
    case P::backup: return std::string(l10n.chatBackup());
    case P::archive: return std::string(l10n.archive());
    case P::newPrivateChat: return std::string(l10n.newChat());
    case P::settings: return std::string(l10n.settings());
    case P::settingsNotifications: return std::string(l10n.notifications());
    case P::settingsStyle: return std::string(l10n.changeTheme());
    case P::devices: return std::string(l10n.devices());
    case P::userEmotes:
    case P::roomEmotes: return std::string(l10n.customEmojisAndStickers());
    case P::addAccount: return std::string(l10n.addAccount());
    case P::settingsSecurity: return std::string(l10n.security());
    case P::settingsPassword: return std::string(l10n.changePassword());
    case P::settingsIgnoreList: return std::string(l10n.blockedUsers());
    case P::chatSearch: return std::string(l10n.search());
    case P::chatEncryption: return std::string(l10n.encryption());
    case P::invite:
    case P::detailsInvite: return std::string(l10n.inviteContact());
    case P::chatDetails: return std::string(l10n.chatDetails());
    case P::chatAccess: return std::string(l10n.accessAndVisibility());
    case P::chatPermissions: return std::string(l10n.chatPermissions());
    case P::chat:
    case P::archivedChat: return std::string(l10n.chat());
    default: return "";
  }
}

}  // namespace

// A second registration for the same page replaces the first.
void QuorvelChatApp::registerPage(RoutePage page, PageBuilder builder) { registered()[page] = std::move(builder); }

// Calling this without a running instance ends the process, since g_error aborts; running() is the
// call for code that can cope with none.
Router& QuorvelChatApp::router() {
  if (!runningApp) g_error("QuorvelChatApp::router: the root view is not running");
  return *runningApp->router_;
}

QuorvelChatApp* QuorvelChatApp::running() { return runningApp; }

QuorvelChatApp::QuorvelChatApp(std::shared_ptr<MatrixState> state) : state_(std::move(state)) {
  MatrixState::install(*this, state_);
  rootView_ = Gtk::make_managed<PageStackView>(rootStack_);
  engine::setContextParent(*rootView_, *this);
  // The update banner above the pages, the app lock over all of it.
  auto* banner = Gtk::make_managed<UpdateBanner>(rootView_);
  // Nested from the inside out: page view, update banner, snack bar host, app lock. The snack bars
  // are therefore inside the lock as well.
  add(*Gtk::make_managed<AppLockWidget>(Gtk::make_managed<SnackBarHost>(banner), std::nullopt,
                                        anyClientLoggedIn(state_->clients())));
  show_all();

  AppRoutes::Environment environment;
  // The raw pointer is enough here, as state_ keeps the object alive and the destructor drops the
  // router, with these callbacks, before that member goes.
  environment.anySignedIn = [state = state_.get()] {
    return std::any_of(state->clients().begin(), state->clients().end(),
                       [](const auto& client) { return client->isLogged(); });
  };
  environment.setActiveClient = [state = state_.get()](const std::string& name) {
    // A name that matches no client leaves the active client as it is.
    if (auto client = state->getClientByName(name)) state->setActiveClient(client);
  };
  environment.build = [this](RoutePage page, const RouterState& routerState, PageStack& into) {
    return build(page, routerState, into);
  };
  environment.errorPage = [this](const std::string& reason, PageStack& into) -> std::shared_ptr<StackPage> {
    // The error page takes its context from the view that shows its stack; a stack without a view
    // falls back to the root widget.
    Gtk::Widget* context = PageStackView::of(into);
    return std::make_shared<RouteErrorPage>(context ? *context : static_cast<Gtk::Widget&>(*this), reason);
  };
  router_ = std::make_unique<Router>(*rootStack_, AppRoutes::options(std::move(environment)));
  runningApp = this;

  connections_.push_back(router_->signal_changed().connect([this] {
    matrix::Logs::instance().d("Showing " + router_->location());
  }));
  // These handlers tie account changes to places: the last account gone leads to the root
  // location, a sign-in to the backup page. Logging out one of several accounts only shows a
  // message.
  connections_.push_back(state_->signal_noAccountLeft().connect([this] { router_->go("/"); }));
  connections_.push_back(state_->signal_signedIn().connect([this](const auto&) { router_->go("/backup"); }));
  connections_.push_back(state_->signal_oneClientLoggedOut().connect([this] {
    if (auto* host = SnackBarHost::of(*rootView_)) {
      host->showSnackBar(std::string(l10n::L10n::of(*this)->oneClientLoggedOut()),
                         MatrixState::kLoggedOutSnackBarDuration);
    }
  }));
  connections_.push_back(state_->signal_noticesChanged().connect([this] { showNotices(); }));
}

// The root location is visited even when there is a link, which then follows as a second
// navigation.
void QuorvelChatApp::start(std::optional<std::string> link) {
  router_->go("/");
  if (link) router_->go(*link);
  // Over the first frame, as a person would see them.
  afterFirstFrame(*this, [this] { showNotices(); });
}

QuorvelChatApp::~QuorvelChatApp() {
  // Handlers and running tasks are stopped first because they use the router and the root view.
  // The router is dropped explicitly while the widgets and the state its callbacks point to still
  // exist.
  for (auto& connection : connections_) connection.disconnect();
  scope_.cancel();
  if (runningApp == this) runningApp = nullptr;
  router_.reset();
}

void QuorvelChatApp::showNotices() {
  // Notices that arrive before the widget is realized stay pending, and the call that start()
  // schedules after the first frame picks them up.
  if (state_->pendingNotices().empty() || !get_realized()) return;
  // The task holds its own references to the state and the dialogs, so neither depends on this
  // call's locals.
  scope_.spawn([state = state_, dialogs = std::make_shared<WidgetPageDialogs>(*rootView_)]() {
    return state->showPendingNotices(dialogs);
  });
}

// Makes the page for a route that is to go on the stack `into`. The context handed to the page is
// the view of that stack, so that a page in a shell's column finds the column's surroundings and
// not the root's; without a view it is the root widget.
std::shared_ptr<StackPage> QuorvelChatApp::build(RoutePage page, const RouterState& state, PageStack& into) {
  Gtk::Widget* view = PageStackView::of(into);
  Gtk::Widget& context = view ? *view : static_cast<Gtk::Widget&>(*this);
  // Comes before the switch, so a registered builder also overrides the shells and placeholders
  // below.
  if (auto found = registered().find(page); found != registered().end()) return found->second(state, context);
  auto l10n = l10n::L10n::of(context);
  switch (page) {
    case RoutePage::roomsShell: {
      ShellPage::Options options;
      options.withNavigationRail = true;
      options.listPage = [l10n](Gtk::Widget& column) -> std::shared_ptr<StackPage> {
        // Looked up when the shell asks for its list, not when the options are made. The list is
        // no route target here, so its builder gets an empty router state.
        if (auto list = registered().find(RoutePage::chatList); list != registered().end()) {
          return list->second({}, column);
        }
        return std::make_shared<PlaceholderPage>(column, std::string(l10n->chats()));
      };
      // The settings shell takes the whole width.
      options.pageAlone = [](const RouterState& s) { return s.fullPath.starts_with("/rooms/settings"); };
      return std::make_shared<ShellPage>(context, std::move(options));
    }
    case RoutePage::settingsShell: {
      ShellPage::Options options;
      options.listPage = [l10n](Gtk::Widget& column) -> std::shared_ptr<StackPage> {
        if (auto list = registered().find(RoutePage::settingsList); list != registered().end()) {
          return list->second({}, column);
        }
        return std::make_shared<PlaceholderPage>(column, std::string(l10n->settings()));
      };
      // Without a navigation rail or a pageAlone rule, unlike the rooms shell, which already
      // surrounds the settings.
      return std::make_shared<ShellPage>(context, std::move(options));
    }
    // The shells' page columns before anything is opened.
    case RoutePage::rooms:
    case RoutePage::settings:
      return std::make_shared<PlaceholderPage>(context);
    default:
      // A route without a builder still opens, as a placeholder with its title, or with an empty
      // one where titleOf() knows none.
      return std::make_shared<PlaceholderPage>(context, titleOf(page, *l10n));
  }
}

// Returns the first argument that the routes recognise as a deep link, unchanged; the rest, such
// as options or file names, are passed over.
std::optional<std::string> QuorvelChatApp::linkOf(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (AppRoutes::deepLinkRedirect(argument)) return argument;
  }
  return std::nullopt;
}

// Brings the window forward even when the arguments hold no link; the current location then stays.
void QuorvelChatApp::openHandedOver(const std::vector<std::string>& arguments) {
  if (auto* window = engine::contextWindow(*this)) window->present();
  if (auto link = linkOf(arguments)) router_->go(*link);
}

}  // namespace tandrel::app
