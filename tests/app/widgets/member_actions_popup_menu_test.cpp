// The member menu: its entries by table, and what each choice sends to the
// stateful homeserver, answered by a script.

#include "app/widgets/member_actions_popup_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets/page_controller.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_homeserver_actions.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::app {
namespace {

using matrix::Membership;
using Kind = testing::ScriptedDialogs::Kind;

// Checks the member menu in two layers: the table test turns plain facts into entries and compares
// their labels, while the fixture tests open the menu from a page and read the outcome from the
// homeserver's timeline. A fixture test queues the answers first, then opens the menu, then runs
// the event loop until the server or a hook shows the result. The menu gets a user built from the
// room in the client's memory, so a change on the server needs a sync before the next menu.
const auto kL10n = std::make_shared<const l10n::L10nEn>();

// Flattens a menu to one string per entry, in menu order, so that a whole menu compares as one
// vector. A disabled entry carries its state in the text, as in "(disabled) Power level (42)".
std::vector<std::string> labels(const MemberMenuFacts& facts) {
  std::vector<std::string> out;
  for (const auto& entry : memberMenuEntries(facts, *kL10n)) {
    out.push_back((entry.entry.enabled ? "" : "(disabled) ") + entry.entry.label);
  }
  return out;
}

// Whole lists are compared, so an entry too many, too few or out of place fails too. Levels 42 and
// 75 appear as numbers in the labels, while 100 and a level left at its default do not.
TEST(MemberMenuEntriesTest, FollowTheMembersLevelMembershipAndTheOwnRights) {
  struct Case {
    const char* name;
    MemberMenuFacts facts;
    std::vector<std::string> entries;
  };
  const std::vector<Case> cases = {
      {"level 42 seen by a member without power",
       {.displayName = "Bob", .powerLevel = 42},
       {"Bob", "(disabled) Power level (42)", "Report user"}},
      {"a moderator at 75 seen by an admin",
       {.displayName = "Mo", .powerLevel = 75, .canChangePowerLevel = true, .canKick = true, .canBan = true},
       {"Mo", "Make admin", "Remove moderator rights", "Set power level (75)", "Kick from chat", "Ban from chat",
        "Report user"}},
      {"a plain member seen by an admin, with a mention",
       {.displayName = "Una", .canChangePowerLevel = true, .canKick = true, .canBan = true, .withMention = true},
       {"Una", "Mention", "Make admin", "Make moderator", "Set power level", "Kick from chat", "Ban from chat",
        "Report user"}},
      {"an admin seen by an owner",
       {.displayName = "Ada", .powerLevel = 100, .canChangePowerLevel = true},
       {"Ada", "Remove admin rights", "Set power level", "Report user"}},
      {"the owner seen by someone who may not change it",
       {.displayName = "Olga", .powerLevel = kOwnerPowerLevel},
       {"Olga", "Report user"}},
      {"a banned member",
       {.displayName = "Ben", .membership = Membership::ban, .canBan = true},
       {"Ben", "Unban from chat", "Report user"}},
      {"a knocking member",
       {.displayName = "Kim", .membership = Membership::knock, .canKick = true},
       {"Kim", "Approve", "Kick from chat", "Report user"}},
      {"one's own row", {.displayName = "Me", .powerLevel = 100, .isOwnUser = true}, {"Me"}},
  };
  // The case name goes into the failure text, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(labels(c.facts), c.entries) << c.name;

  // The moderator's menu serves here because it holds kick, ban and report together.
  const auto entries = memberMenuEntries(cases[1].facts, *kL10n);
  EXPECT_TRUE(entries.front().entry.isHeader);
  EXPECT_EQ(entries.front().action, MemberAction::info);
  for (const auto& entry : entries) {
    // Red is checked both ways: these three must be destructive, and the others, such as "Remove
    // moderator rights", must not be.
    const bool red = entry.action == MemberAction::kick || entry.action == MemberAction::ban ||
                     entry.action == MemberAction::report;
    EXPECT_EQ(entry.entry.isDestructive, red) << entry.entry.label;
  }
}

// A page with the member menu, against the stateful homeserver: alice
// (level 100) and the members she acts on.
class MemberMenuTest : public testing::StatefulRoomClientTest {
 protected:
  // Stands in for the page that owns the menu. The menu's work is spawned on the controller, so
  // destroying the page ends a menu that still waits for its answer.
  class MembersPage : public PageController {
   public:
    void open(std::shared_ptr<matrix::User> user, MemberMenuHooks hooks = {}) {
      spawn([this, user, hooks]() {
        return showMemberActionsPopupMenu(dialogs(), kL10n, user, MenuAnchor(), hooks);
      });
    }
  };

  // Bob is invited and joined on the server before the sync, which brings him into the client's
  // room, where member() looks him up.
  void SetUp() override {
    installActionEndpoints(hs);
    start();
    bob = hs.addUser("@bob:localhost", "builder");
    hs.invite(fakeRoom, alice, bob);
    hs.join(fakeRoom, bob);
    syncOnce();
    // Every state event in memory, as the members page has it.
    testing::runUntilComplete(room->postLoad());
    // open() passes dialogs() on to the menu, so the scripted ones are in place before a test can
    // open it.
    page->setDialogs(dialogs);
  }
  // The page goes first, so that menu work still waiting ends before the base fixture is taken
  // down.
  void TearDown() override {
    page.reset();
    StatefulRoomClientTest::TearDown();
  }
  void syncOnce() { testing::runUntilComplete(client->oneShotSync()); }
  // Builds a new user object from the room's memory at each call, so call it again after a sync
  // rather than keep an old one.
  std::shared_ptr<matrix::User> member(const std::string& id) {
    return std::make_shared<matrix::User>(room->unsafeGetUserFromMemoryOrFallback(id));
  }
  // Walks the timeline from its end, so the last power levels event decides. -1 stands both for no
  // such event and for a user not listed in it; a member who only has users_default reads as -1.
  std::int64_t serverLevel(const std::string& id) {
    const auto events = hs.timeline(fakeRoom);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["type"] == "m.room.power_levels") return (*it)["content"]["users"].value(id, std::int64_t{-1});
    }
    return -1;
  }
  // The state key picks out the member. For bob's invite followed by his join the later event is
  // met first, which gives "join"; an empty string means no member event for that user.
  std::string serverMembership(const std::string& id) {
    const auto events = hs.timeline(fakeRoom);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["type"] == "m.room.member" && (*it)["state_key"] == id) return (*it)["content"]["membership"];
    }
    return "";
  }
  testing::FakeUser bob;
  // Shared with the page, so a test can still ask what became of a question after the page is
  // gone.
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::unique_ptr<MembersPage> page = std::make_unique<MembersPage>();
};

TEST_F(MemberMenuTest, PowerChangesReachTheServer) {
  dialogs->pickFromMenu("Make moderator").waitForLoading();
  page->open(member(bob.id));
  testing::runUntil([&] { return serverLevel(bob.id) == 50; });
  syncOnce();

  // Above an admin (150) in a room whose users_default is 10, alice takes
  // bob's admin rights away.
  auto levels = room->getState("m.room.power_levels", "")->content;
  // With the default at 10, taking the rights away has to end at 10; a fixed 0 would not satisfy
  // the wait below.
  levels["users_default"] = 10;
  // 150 also makes 151 the first level above her own in the typed answers further down.
  levels["users"][alice.id] = 150;
  hs.sendState(fakeRoom, alice, "m.room.power_levels", "", levels);
  syncOnce();
  levels["users"][bob.id] = 100;
  hs.sendState(fakeRoom, alice, "m.room.power_levels", "", levels);
  syncOnce();
  dialogs->pickFromMenu("Remove admin rights").waitForLoading();
  page->open(member(bob.id));
  // The level must be written out for bob: with his entry merely removed, serverLevel would give
  // -1.
  testing::runUntil([&] { return serverLevel(bob.id) == 10; });
  syncOnce();

  // A typed level above her own is refused; 100 asks first, even above it.
  dialogs->pickFromMenu("Set power level (10)").enterText({"151", "abc", "100"}).pressOk().waitForLoading();
  // "151" is refused as above alice's 150 and "abc" as no number, each leaving the question open.
  // "100" is accepted and leads to the confirmation that pressOk answers.
  page->open(member(bob.id));
  testing::runUntil([&] { return serverLevel(bob.id) == 100; });
  const auto& asked = dialogs->asked();
  const auto chooser = std::find_if(asked.begin(), asked.end(), [](const auto& a) { return a.kind == Kind::text; });
  // Has to stop the test on failure, as the next line dereferences the iterator.
  ASSERT_NE(chooser, asked.end());
  EXPECT_EQ(chooser->refusals, (std::vector<std::string>{"No permission", "Please enter a number greater than 0"}));
  EXPECT_EQ(asked.back().kind, Kind::loading);
  EXPECT_EQ(asked[asked.size() - 2].title, "Are you sure?");
}

TEST_F(MemberMenuTest, KickAndBanAreConfirmedFirst) {
  dialogs->pickFromMenu("Kick from chat").pressCancel();
  page->open(member(bob.id));
  testing::pumpEventQueue();
  EXPECT_EQ(serverMembership(bob.id), "join");

  dialogs->pickFromMenu("Kick from chat").pressOk().waitForLoading();
  page->open(member(bob.id));
  testing::runUntil([&] { return serverMembership(bob.id) == "leave"; });
  EXPECT_EQ(dialogs->asked()[1].message,
            "The user is kicked out of the chat but not banned. In public chats, the user can rejoin at any time.");
  syncOnce();

  // Bob has left by now, and the ban must still be offered for him.
  dialogs->pickFromMenu("Ban from chat").pressOk().waitForLoading();
  page->open(member(bob.id));
  testing::runUntil([&] { return serverMembership(bob.id) == "ban"; });
}

TEST_F(MemberMenuTest, AMenuWhosePageClosedBeforeTheAnswerDoesNothing) {
  dialogs->leaveOpen();
  page->open(member(bob.id));
  testing::pumpEventQueue();
  ASSERT_TRUE(dialogs->hasOpenQuestion());
  // Counted while the menu is open, so a request sent after the page closed would show.
  const auto requests = hs.scripted().requests().size();
  page.reset();
  EXPECT_TRUE(dialogs->openQuestionDropped());
  testing::pumpEventQueue();
  EXPECT_EQ(hs.scripted().requests().size(), requests);
}

// The script serves three menus: the first picks the header, the second a report with an empty
// reason, the third a report with "spam". Only the last may reach the server.
TEST_F(MemberMenuTest, TheHeaderOpensTheProfileAndAReportEndsInTheSnackBar) {
  std::vector<std::string> reported;
  hs.addEndpoint("POST", "/_matrix/client/v3/users/*/report", testing::StatefulHomeserver::Auth::required,
                 [&](testing::FakeCall& call) {
                   // args[0] is the part of the path that the asterisk matched, here the user ID.
                   reported.push_back(call.args[0] + ": " + call.body.value("reason", ""));
                   return testing::Answer::json(200, nlohmann::json::object());
                 });
  std::optional<matrix::Profile> shown;
  std::vector<std::string> snacks;
  MemberMenuHooks hooks{.showUserDialog = [&](matrix::Profile p) { shown = p; },
                        .showSnackBar = [&](std::string text) { snacks.push_back(text); }};
  dialogs->pickFromMenu("Bob").pickFromMenu("Report user").enterText({""}).pickFromMenu("Report user")
      .enterText({"spam"}).waitForLoading();
  page->open(member(bob.id), hooks);
  page->open(member(bob.id), hooks);
  page->open(member(bob.id), hooks);
  // The snack bar text is the last effect awaited; by then the profile and the report must have
  // arrived too.
  testing::runUntil([&] { return !snacks.empty(); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->userId, bob.id);
  EXPECT_EQ(reported, (std::vector<std::string>{"@bob:localhost: spam"}));
  EXPECT_EQ(snacks, (std::vector<std::string>{"The content has been reported to the server admins"}));
}

}  // namespace
}  // namespace tandrel::app
