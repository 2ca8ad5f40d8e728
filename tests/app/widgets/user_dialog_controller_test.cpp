/*
 * Drives the user dialog's controller without any widgets, against a stateful homeserver double
 * with scripted dialogs and presence. Each test builds a controller for one profile and passes
 * hooks that record navigation and closing. Effects are then read from those records, from the
 * dialogs that were asked for, or from the controller's own getters. Presence arrives through the
 * event loop, so it has to be waited for.
 */
#include "app/widgets/adaptive_dialogs/user_dialog_controller.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "l10n/l10n_languages.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_homeserver_presence.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::app {
namespace {

const auto kL10n = std::make_shared<const l10n::L10nEn>();

class UserDialogTest : public testing::StatefulRoomClientTest {
 protected:
  void SetUp() override { start(); }
  // Hooks left out stay empty, so a test sets only those it observes. The scripted dialogs are
  // attached before the controller is handed out, so no action can run without them.
  std::unique_ptr<UserDialogController> dialogFor(matrix::Profile profile, UserDialogController::Hooks hooks = {}) {
    auto controller = std::make_unique<UserDialogController>(client, std::move(profile), kL10n, std::move(hooks));
    controller->setDialogs(dialogs);
    return controller;
  }
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  testing::FakePresence presence{hs};
};

TEST_F(UserDialogTest, NamesThePersonAndFollowsTheirPresence) {
  presence.set("@bob:localhost", {{"presence", "online"}, {"currently_active", true}});
  auto bob = dialogFor({.userId = "@bob:localhost"});
  EXPECT_EQ(bob->displayName(), "bob") << "the localpart without a display name";
  // Nothing is known before the event loop has run; the presence set above arrives only during the
  // wait that follows.
  EXPECT_FALSE(bob->presence());
  testing::runUntil([&] { return bob->presence().has_value(); });
  EXPECT_EQ(bob->presenceLine(), "Currently active");
  EXPECT_EQ(bob->messageLabel(), "Create new chat");
  EXPECT_EQ(bob->permalink(), "https://matrix.to/#/@bob:localhost");
  EXPECT_FALSE(bob->isOwnUser());

  // The display name takes precedence over the localpart, and its markup characters come back
  // unchanged, neither escaped nor stripped.
  auto named = dialogFor({.displayName = "Bob <b>&</b>", .userId = "@bob:localhost"});
  EXPECT_EQ(named->displayName(), "Bob <b>&</b>");
}

TEST_F(UserDialogTest, OnesOwnDialogOffersNoBlockReportOrMessage) {
  std::vector<std::string> routes;
  auto self = dialogFor({.userId = alice.id}, {.go = [&](std::string route, auto) { routes.push_back(route); }});
  EXPECT_TRUE(self->isOwnUser());
  self->block();
  self->report();
  self->sendMessage();
  // Lets work that was merely queued run first, so the empty records below also rule out a delayed
  // route or question.
  testing::pumpEventQueue();
  EXPECT_TRUE(routes.empty());
  EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(UserDialogTest, BlockGoesToTheIgnoreListWithTheUser) {
  std::vector<std::string> went;
  bool closed = false;
  auto bob = dialogFor({.userId = "@bob:localhost"},
                       {.go = [&](std::string route, std::optional<std::string> extra) {
                          // Route and extra are joined by a space, so one comparison covers both
                          // the target page and the user passed to it.
                          went.push_back(route + " " + extra.value_or(""));
                        },
                        .close = [&] { closed = true; }});
  bob->block();
  EXPECT_TRUE(closed);
  EXPECT_EQ(went, (std::vector<std::string>{"/rooms/settings/security/ignorelist @bob:localhost"}));
}

}  // namespace
}  // namespace tandrel::app
