#pragma once

// The root view, inside the theme: the router with its root page stack, the
// account state every page reaches (MatrixState::of), the snack bars of the
// window and the routed pages. It shows the start-up notices the account
// state keeps, turns the state's announcements into navigation (no account
// left: "/"; a completed sign-in: "/backup"), and opens links handed over by
// a later start.
//
//   auto* root = Gtk::make_managed<ThemeBuilder>([state](ThemeBuilder&, ThemeMode, std::optional<Color>) {
//     return Gtk::make_managed<QuorvelChatApp>(state);
//   });

#include <gtkmm/bin.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/config/router.hpp"
#include "app/config/routes.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"

namespace tandrel::app {

class MatrixState;
class PageStackView;

class QuorvelChatApp : public Gtk::Bin {
 public:
  // Builds a page for the routes whose page the app draws; `context` is the
  // view of the stack it will be on.
  using PageBuilder = std::function<std::shared_ptr<StackPage>(const RouterState& state, Gtk::Widget& context)>;

  // Pages by route; a route without one shows the empty page under its
  // title. Set before the root view is made (the chat list registers here).
  static void registerPage(RoutePage page, PageBuilder builder);

  explicit QuorvelChatApp(std::shared_ptr<MatrixState> state);
  ~QuorvelChatApp() override;

  // The router of the root view; none is a programming error and aborts.
  // Code without a view (notification taps, sign-in flows) navigates here.
  static Router& router();
  // The running root view, or none.
  static QuorvelChatApp* running();

  MatrixState& state() { return *state_; }
  PageStackView& rootView() { return *rootView_; }

  // Shows "/" and then `link` when given; once the view has its context
  // (catalogue, theme).
  void start(std::optional<std::string> link = std::nullopt);
  // A later start's command line: raises the window and opens its link.
  void openHandedOver(const std::vector<std::string>& arguments);
  // The first argument that is a link the app opens, or none.
  static std::optional<std::string> linkOf(const std::vector<std::string>& arguments);

 private:
  std::shared_ptr<StackPage> build(RoutePage page, const RouterState& state, PageStack& into);
  void showNotices();

  std::shared_ptr<MatrixState> state_;
  std::shared_ptr<PageStack> rootStack_ = std::make_shared<PageStack>();
  PageStackView* rootView_ = nullptr;
  std::unique_ptr<Router> router_;
  std::vector<sigc::connection> connections_;
  // Last: it ends before the state its work uses.
  async::CancellationScope scope_;
};

}  // namespace tandrel::app
