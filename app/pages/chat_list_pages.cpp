#include "app/pages/chat_list_pages.hpp"

#include <memory>
#include <string>

#include "app/config/routes.hpp"
#include "app/pages/chat_list/chat_list_view.hpp"
#include "app/widgets/matrix_state.hpp"
#include "app/widgets/quorvel_chat_app.hpp"

namespace tandrel::app {

namespace {

// The room beside the list and the space to open, from the route shown.
ChatListController::Inputs inputsOf(const Router& router) {
  const auto* state = router.state();
  if (!state) return {};
  return {.activeRoomId = state->pathParameter("roomid"), .routeSpaceId = state->queryParameter("spaceId")};
}

}  // namespace

void registerChatListPages() {
  QuorvelChatApp::registerPage(RoutePage::chatList, [](const RouterState&, Gtk::Widget& context) {
    auto& router = QuorvelChatApp::router();
    auto page = std::make_shared<ChatListView>(context, MatrixState::sharedOf(context), inputsOf(router));
    page->signal_goTo().connect([](const std::string& location, const std::optional<std::string>& handed) {
      QuorvelChatApp::router().go(location, handed ? std::any(*handed) : std::any());
    });
    auto* view = page.get();
    router.signal_changed().connect(
        sigc::track_obj([view] { view->controller().setInputs(inputsOf(QuorvelChatApp::router())); }, *view));
    return page;
  });
}

}  // namespace tandrel::app
