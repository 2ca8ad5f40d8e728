// The chat list's controller headless, on the stateful fake homeserver: rows
// that follow the rooms without being made again, filters and tags, the
// search, the context menu's actions and the account switch.

#include "app/pages/chat_list/chat_list_controller.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <set>

#include "app/config/setting_keys.hpp"
#include "app/utils/date_time_extension.hpp"
#include "app/utils/preferences_store.hpp"
#include "app/widgets/matrix_state.hpp"
#include "l10n/l10n.hpp"
#include "l10n/desktop_locale.hpp"
#include "matrix/api/utils/path_segment.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_account.hpp"
#include "tests/support/stateful_homeserver_receipts.hpp"
#include "tests/support/stateful_homeserver_room_data.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;
using testing::pumpEventQueue;
using testing::runUntil;
using testing::runUntilComplete;
using Kind = ListChange::Kind;

// Every notice of the rows, by room.
struct RowNotices {
  // The room is looked up while the notice is being delivered, when change.index still points at
  // the changed row; a later move would make the index name another room.
  explicit RowNotices(ListModel<ChatListRow>& rows) : rows_(rows) {
    connection = rows.signal_changed().connect([this](const ListChange& change) {
      ++count[change.kind];
      if (change.kind == Kind::changed) ++changed[rows_.at(change.index).roomId];
    });
  }
  // The slot captures this, so it has to be cut before the maps it writes to are destroyed.
  ~RowNotices() { connection.disconnect(); }
  // Starts a new count without touching the connection, so a test can measure one phase after
  // another.
  void clear() {
    count.clear();
    changed.clear();
  }
  std::map<Kind, int> count;
  std::map<std::string, int> changed;
  sigc::connection connection;

 private:
  ListModel<ChatListRow>& rows_;
};

// Runs a real controller against the fake homeserver. A test changes the server through hs or
// data, lets the client sync, pumps the event queue so that the rows catch up, and then reads them
// back through rowIds() and row().
class ChatListControllerTest : public testing::StatefulClientTest {
 protected:
  ChatListControllerTest() {
    // Row times are formatted in local time, so the zone is pinned before anything formats one.
    setenv("TZ", "UTC", 1);
    tzset();
    // The settings are static and shared by the tests of one process: whatever is loaded goes
    // first, then they are read from a file in this test's own directory.
    AppSettings::unload();
    prefs = runUntilComplete(AppSettings::init(dir.path() / "preferences.json"));
    english = runUntilComplete(l10n::lookupL10n(*l10n::parseLocaleName("en")));
  }
  ~ChatListControllerTest() override {
    // Members would otherwise be destroyed only after this body, with the settings already
    // unloaded. Resetting by hand lets the controller go first, then the state, then the settings.
    controller.reset();
    state.reset();
    AppSettings::unload();
  }

  // Builds a fresh state and controller, by default for alice's account alone. The returned
  // reference holds until the next open() or reset, because the earlier controller is replaced.
  ChatListController& open(std::vector<std::shared_ptr<matrix::Client>> clients = {}) {
    if (clients.empty()) clients.push_back(account.shared());
    state = std::make_shared<MatrixState>(std::move(clients), prefs);
    controller = std::make_unique<ChatListController>(state, english);
    controller->setDialogs(dialogs);
    controller->signal_goTo().connect(
        [this](const std::string& location, const std::optional<std::string>&) { wentTo.push_back(location); });
    // Runs what the constructor left to the main loop, so that a test starts with every row
    // filled. Tests that look at the state before this pass build the controller themselves.
    pumpEventQueue();
    return *controller;
  }
  // A sync pass, and the main loop's pass of the rows after it.
  void syncAndPump() {
    sync();
    pumpEventQueue();
  }
  // Ids in list order. Rows hidden by a search are included, as a search hides rows and does not
  // take them out.
  std::vector<std::string> rowIds() {
    std::vector<std::string> ids;
    for (const auto& row : controller->rows().items()) ids.push_back(row.roomId);
    return ids;
  }
  // The client's own room order, which the unfiltered list has to match exactly.
  std::vector<std::string> clientOrder() {
    std::vector<std::string> ids;
    for (const auto& room : client.rooms) ids.push_back(room->id);
    return ids;
  }
  // Throws for a missing row, so a test fails instead of reading nothing, and EXPECT_NO_THROW can
  // serve as a check that the row exists. The reference points into the model: fetch it again
  // after a pump.
  const ChatListRow& row(const std::string& roomId) {
    for (const auto& row : controller->rows().items()) {
      if (row.roomId == roomId) return row;
    }
    throw std::out_of_range("No row for " + roomId);
  }
  // Goes straight into the server's room; the client learns of it with its next sync.
  void message(const testing::FakeRoom& room, const testing::FakeUser& from, const std::string& body) {
    hs.sendEvent(room, from, "m.room.message", {{"msgtype", "m.text"}, {"body", body}});
  }

  testing::FakeRoomDataEndpoints data{hs};
  // Bob exists on the server only. A test that needs him as a client signs one in itself.
  testing::FakeUser bob = hs.addUser("@bob:localhost", "password");
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<const l10n::L10n> english;
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<MatrixState> state;
  std::unique_ptr<ChatListController> controller;
  // Locations the controller asked to open, in order; the signal's second argument is not kept.
  std::vector<std::string> wentTo;
};

// Works on 520 rooms so that rebuilding the list, or touching rows without need, shows up in the
// counts of notices and passes.
TEST_F(ChatListControllerTest, RowsFollowTheRoomsInOnePassPerAnswerAndAreNeverMadeAgain) {
  constexpr int kRooms = 520;
  std::vector<testing::FakeRoom> rooms;
  for (int i = 0; i < kRooms; ++i) {
    rooms.push_back(hs.createRoom(alice, {.name = "Room " + std::to_string(i)}));
    message(rooms.back(), alice, "hello " + std::to_string(i));
  }
  sync();
  auto& list = open();
  ASSERT_EQ(rowIds(), clientOrder());
  EXPECT_EQ(row(rooms[7].id).displayName, "Room 7");
  EXPECT_EQ(row(rooms[7].id).subtitle, "You: hello 7");
  EXPECT_FALSE(row(rooms[7].id).time.empty());

  // One answer changes 50 rooms from the bottom half: one pass, each of
  // their rows changed once, no other touched, one move per room that rose.
  RowNotices notices(list.rows());
  // Taken after open(), so that the passes made while opening do not count.
  const auto passes = list.passes();
  std::set<std::string> changedRooms;
  for (int i = 0; i < 50; ++i) {
    // The indexes run 3, 8, 13 and so on to 248: fifty different rooms, all among the first 260
    // created.
    const auto& room = rooms[static_cast<std::size_t>(i * 5 + 3)];
    message(room, alice, "news " + std::to_string(i));
    changedRooms.insert(room.id);
  }
  syncAndPump();
  EXPECT_EQ(list.passes(), passes + 1);
  EXPECT_EQ(rowIds(), clientOrder());
  EXPECT_EQ(notices.changed.size(), 50u);
  for (const auto& [id, times] : notices.changed) {
    EXPECT_TRUE(changedRooms.contains(id)) << id << " was not in the answer";
    EXPECT_EQ(times, 1) << id;
  }
  // An upper bound, since a row can also reach its place because others moved past it.
  EXPECT_LE(notices.count[Kind::moved], 50);
  EXPECT_EQ(notices.count[Kind::inserted], 0);
  EXPECT_EQ(notices.count[Kind::removed], 0);

  // A hundred answers and a search later, no row was made or dropped.
  notices.clear();
  for (int i = 0; i < 100; ++i) {
    // 37 and 520 share no factor, so the hundred indexes are all different; they wrap at i = 15,
    // where 555 becomes 35. Each answer thus raises another room.
    message(rooms[static_cast<std::size_t>((i * 37) % kRooms)], alice, "again " + std::to_string(i));
    syncAndPump();
  }
  // "Room 12" contains the text and stays visible, "Room 2" does not. Filtering only sets the
  // hidden flag, so the order and the inserted and removed counts must stay as they were.
  list.onSearchEnter("Room 1");
  pumpEventQueue();
  EXPECT_EQ(rowIds(), clientOrder());
  EXPECT_EQ(notices.count[Kind::inserted], 0);
  EXPECT_EQ(notices.count[Kind::removed], 0);
  EXPECT_FALSE(row(rooms[12].id).hidden);
  EXPECT_TRUE(row(rooms[2].id).hidden);
  list.cancelSearch();
  // Read without a pump in between: cancelling shows the rows again at once.
  EXPECT_FALSE(row(rooms[2].id).hidden);
}

// The page's first pass builds the first screen's values; the others follow
// from the main loop, each row changed once and none made, moved or dropped.
// A search before they are done still finds every row by its name.
TEST_F(ChatListControllerTest, TheFirstScreensValuesComeAtOnceAndTheOthersFromTheLoopBeforeASearchReadsThem) {
  // 24 rooms more than the first screen holds, so that some rows are left to the main loop. The
  // set of names expected at the end needs a total of 40 to 300 rooms: fewer would lack Room 39,
  // more would add Room 300.
  constexpr std::size_t kRooms = ChatListController::kFirstScreenRows + 24;
  for (std::size_t i = 0; i < kRooms; ++i) {
    message(hs.createRoom(alice, {.name = "Room " + std::to_string(i)}), alice, "hello " + std::to_string(i));
  }
  sync();
  state = std::make_shared<MatrixState>(std::vector{account.shared()}, prefs);
  // Not through open(), whose pump would fill the remaining rows before the first screen could be
  // looked at alone.
  controller = std::make_unique<ChatListController>(state, english);
  auto& list = *controller;
  ASSERT_EQ(rowIds(), clientOrder()) << "every row at once";
  for (std::size_t i = 0; i < ChatListController::kFirstScreenRows; ++i) {
    EXPECT_EQ(list.rows().at(i).displayName, client.getRoomById(list.rows().at(i).roomId)->name()) << i;
    EXPECT_FALSE(list.rows().at(i).subtitle.empty()) << i;
  }
  // Connected after the constructor ran, so only the rows filled later are counted.
  RowNotices notices(list.rows());
  pumpEventQueue();
  for (std::size_t i = 0; i < kRooms; ++i) {
    const auto& row = list.rows().at(i);
    EXPECT_EQ(row.displayName, client.getRoomById(row.roomId)->name()) << i;
    EXPECT_FALSE(row.subtitle.empty()) << i;
    EXPECT_FALSE(row.time.empty()) << i;
  }
  // The 24 rows past the first screen and no others; a first-screen row built a second time with
  // the same values would give no notice.
  EXPECT_EQ(notices.changed.size(), kRooms - ChatListController::kFirstScreenRows);
  for (const auto& [id, times] : notices.changed) EXPECT_EQ(times, 1) << id;
  EXPECT_EQ(notices.count[Kind::inserted] + notices.count[Kind::removed] + notices.count[Kind::moved], 0);

  // A new controller whose queue is not pumped before the search: the rows past the first screen
  // still lack their values, and the search has to build them itself. The lower-case text also
  // shows that letter case does not matter.
  controller = std::make_unique<ChatListController>(state, english);
  controller->onSearchEnter("room 3");
  std::set<std::string> shown;
  for (const auto& row : controller->rows().items()) {
    if (!row.hidden) shown.insert(row.displayName);
  }
  EXPECT_EQ(shown, (std::set<std::string>{"Room 3", "Room 30", "Room 31", "Room 32", "Room 33", "Room 34", "Room 35",
                                          "Room 36", "Room 37", "Room 38", "Room 39"}));
}

TEST_F(ChatListControllerTest, WhatNoAnswerAnnouncesReachesTheRowsToo) {
  // Replaced before the sync that starts the typing timeout, so that the timeout runs on the fake
  // clock and can be reached without waiting.
  async::ScopedFakeClock clock;
  const auto room = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id}});
  hs.join(room, bob);
  message(room, bob, "hi");
  sync();
  auto& list = open();
  RowNotices notices(list.rows());

  // Typing dots go at the timeout, with no answer in between.
  data.setTyping(room, {bob, alice});
  syncAndPump();
  EXPECT_TRUE(row(room.id).typing);
  // Alice is typing as well, but she is the account's own user and is left out of the text.
  EXPECT_EQ(row(room.id).subtitle, "Bob is typing…");
  // The number of requests so far. If it is unchanged after the timeout, the dots went by the
  // timer alone and not through another sync.
  const auto requests = hs.scripted().requests().size();
  clock->advance(matrix::Room::kTypingTimeout);
  pumpEventQueue();
  EXPECT_FALSE(row(room.id).typing);
  EXPECT_EQ(row(room.id).subtitle, "Bob: hi");
  EXPECT_EQ(hs.scripted().requests().size(), requests) << "no answer was needed";

  (void)list;
}

// A last event whose sender's member event the client lacks shows its text
// at once, and again once the sender is loaded. A sender that cannot be
// loaded leaves the text as it is: nothing is announced, and the answer
// makes one pass only.
TEST_F(ChatListControllerTest, ARowTakesTheSendersNameOnceLoadedAndAFailedLoadChangesNothing) {
  const auto carol = hs.addUser("@carol:localhost", "password");
  const auto garden = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id}});
  const auto porch = hs.createRoom(alice, {.name = "Porch", .invite = {carol.id}});
  hs.join(garden, bob);
  hs.join(porch, carol);
  hs.sendState(garden, bob, "m.room.member", bob.id, {{"membership", "join"}, {"displayname", "Bobby"}});
  hs.sendState(porch, carol, "m.room.member", carol.id, {{"membership", "join"}, {"displayname", "Caroline"}});
  // The two places on the server where Bob's name could be found, his member event and his
  // profile. Both fail, so the load as a whole fails.
  for (const auto& path : {"/_matrix/client/v3/rooms/" + matrix::pathSegment(garden.id) + "/state/m.room.member/" +
                               matrix::pathSegment(bob.id),
                           "/_matrix/client/v3/profile/" + matrix::pathSegment(bob.id)}) {
    hs.on("GET", path).reply(502, {{"errcode", "M_UNKNOWN"}, {"error", "Bad gateway"}});
  }
  sync();
  // With all its state in memory: a member missing there is asked of the server.
  for (const auto& room : {garden, porch}) runUntilComplete(client.getRoomById(room.id)->postLoad());
  auto& list = open();
  // As a lazily loading sync leaves it: the sender's member event unknown
  // when the pass builds the row.
  const auto answerFrom = [&](const testing::FakeRoom& room, const testing::FakeUser& sender) {
    sync();
    // Has to happen between the sync and the pump. Any earlier and the member event would not be
    // gone for this answer; after the pump the row would already have been built with the name.
    client.getRoomById(room.id)->updateInfo([&](matrix::RoomInfo& info) { info.states["m.room.member"].erase(sender.id); });
    pumpEventQueue();
  };

  message(garden, bob, "hi");
  RowNotices notices(list.rows());
  // Passes and requests are both noted before the answer, so that the sync itself is part of what
  // is counted.
  const auto passes = list.passes();
  const auto requests = hs.scripted().requests().size();
  answerFrom(garden, bob);
  // Three requests: the sync, then the member event and the profile that both answer 502. Waiting
  // for them makes sure the load was really tried before the counts are read.
  runUntil([&] {
    pumpEventQueue();
    return hs.scripted().requests().size() >= requests + 3;
  });
  // One more turn of the queue, so that a pass wrongly set off by the failed load would be seen
  // below.
  pumpEventQueue();
  EXPECT_EQ(list.passes(), passes + 1);
  EXPECT_EQ(notices.changed[garden.id], 1);
  // Bob's member event says Bobby, which the client could not load, so the name comes from his
  // user id.
  EXPECT_EQ(row(garden.id).subtitle, "Bob: hi");

  message(porch, carol, "hello");
  notices.clear();
  answerFrom(porch, carol);
  runUntil([&] {
    pumpEventQueue();
    return row(porch.id).subtitle == "Caroline: hello";
  });
  // Once for the new message under the name taken from the user id, once more when Caroline's
  // member event is in.
  EXPECT_EQ(notices.changed[porch.id], 2);
  EXPECT_EQ(notices.changed.count(garden.id), 0U);
}

// The rows of a space's children show its name; a change of the space's
// state that they do not show (a member joining, a new topic) touches the
// space's row alone, a new name or child reaches its children's rows.
TEST_F(ChatListControllerTest, ASpacesStateReachesItsChildrensRowsOnlyWhenTheyShowIt) {
  const auto space = hs.createRoom(alice, {.name = "Club", .invite = {bob.id}, .roomType = "m.space"});
  const auto garden = hs.createRoom(alice, {.name = "Garden"});
  const auto porch = hs.createRoom(alice, {.name = "Porch"});
  // Only the garden is linked to the space at first. The porch stays outside until the end of the
  // test and shows what must not change.
  hs.sendState(space, alice, "m.space.child", garden.id, {{"via", {"localhost"}}});
  message(porch, alice, "hello");
  sync();
  // With all its state in memory, as after the first answer: every state
  // event is applied.
  runUntilComplete(client.getRoomById(space.id)->postLoad());
  auto& list = open();
  EXPECT_EQ(row(garden.id).spaceName, "Club");
  EXPECT_EQ(row(porch.id).spaceName, "");

  RowNotices notices(list.rows());
  // Two lambdas have two different types; wrapping both in std::function lets one initializer list
  // hold them.
  for (const auto& change : {std::function<void()>([&] { hs.join(space, bob); }),
                              std::function<void()>([&] { hs.sendState(space, alice, "m.room.topic", "", {{"topic", "Weeds"}}); })}) {
    // Counts rows whose values were computed, whether or not the result differed. That is stricter
    // than counting notices, which would miss a needless rebuild.
    const auto built = list.valuesBuilt();
    change();
    syncAndPump();
    EXPECT_EQ(list.valuesBuilt(), built + 1) << "the space's row alone";
  }
  EXPECT_EQ(notices.changed.count(garden.id), 0U);
  EXPECT_EQ(notices.changed.count(porch.id), 0U);

  auto built = list.valuesBuilt();
  hs.sendState(space, alice, "m.room.name", "", {{"name", "Garden club"}});
  syncAndPump();
  // The space, the garden and the porch. The porch is rebuilt too, but its values come out the
  // same, so it gives no notice below.
  EXPECT_EQ(list.valuesBuilt(), built + 3) << "every row";
  EXPECT_EQ(row(garden.id).spaceName, "Garden club");
  EXPECT_EQ(notices.changed.count(porch.id), 0U);

  // The link is an event in the space's state, not in the porch's, and still has to reach the
  // porch's row.
  hs.sendState(space, alice, "m.space.child", porch.id, {{"via", {"localhost"}}});
  syncAndPump();
  EXPECT_EQ(row(porch.id).spaceName, "Garden club");
}

// A room without a name is named after its heroes; a hero whose member
// event the client has not loaded yet is loaded, and the row follows.
TEST_F(ChatListControllerTest, ARoomsNameChangesInItsRowWhenItsHeroesLoad) {
  const auto carol = hs.addUser("@carol:localhost", "password");
  const auto room = hs.createRoom(alice, {.invite = {carol.id}});
  hs.join(room, carol);
  hs.sendState(room, carol, "m.room.member", carol.id, {{"membership", "join"}, {"displayname", "Caroline"}});
  sync();
  // As a lazily loading sync leaves it: the hero's member event unknown.
  client.getRoomById(room.id)->updateInfo([&](matrix::RoomInfo& info) { info.states["m.room.member"].erase(carol.id); });
  // Not through open(): its pump could already bring the hero's name, and the first name below
  // would go unseen.
  state = std::make_shared<MatrixState>(std::vector{account.shared()}, prefs);
  controller = std::make_unique<ChatListController>(state, english);
  controller->setDialogs(dialogs);
  // Carol comes from the user id, since her member event was just taken away; Caroline can only
  // come from loading it.
  EXPECT_EQ(row(room.id).displayName, "Group with Carol");
  runUntil([&] {
    pumpEventQueue();
    return row(room.id).displayName == "Group with Caroline";
  });
}

TEST_F(ChatListControllerTest, TheTimeOfDayBecomesTheWeekdayAfterMidnight) {
  // Wherever the fake clock starts, advancing it by the target minus its current time puts it at
  // the wanted moment.
  async::ScopedFakeClock clock;
  // Tuesday 14 November 2023, 23:58 UTC.
  clock->advance(std::chrono::milliseconds(1'700'006'280'000) -
                 std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()));
  const auto room = hs.createRoom(alice, {.name = "Late"});
  message(room, alice, "good night");
  sync();
  auto& list = open();
  const auto sent = client.getRoomById(room.id)->latestEventReceivedTime();
  // The expected texts are built from the event's own time with the formatters for local time, so
  // the test does not depend on how a language writes the hour.
  const auto local = toLocalDateTime(std::chrono::time_point_cast<std::chrono::microseconds>(sent));
  EXPECT_EQ(row(room.id).time, localizedTimeOfDay(local, *english));

  // From 23:58 to 00:01 of the next day. No sync follows, so the row can only change through
  // something that was waiting on the clock.
  clock->advance(std::chrono::minutes(3));
  pumpEventQueue();
  EXPECT_EQ(row(room.id).time, localizedTimeShort(local, *english, localNow()));
  // Makes sure the two forms differ here; if they were equal, the line above would pass without
  // the row having changed.
  EXPECT_NE(row(room.id).time, localizedTimeOfDay(local, *english));
  (void)list;
}

// One room of each sort, so that every filter has rooms to keep and rooms to drop.
TEST_F(ChatListControllerTest, FiltersKeepTheRoomsTheyName) {
  const auto group = hs.createRoom(alice, {.name = "Group"});
  const auto direct = hs.createRoom(alice, {.isDirect = true, .invite = {bob.id}});
  hs.join(direct, bob);
  // The direct chat is known as such by this account data, which maps the other user to the rooms
  // shared with them.
  hs.setAccountData(alice, "m.direct", {{bob.id, {direct.id}}});
  const auto space = hs.createRoom(alice, {.name = "Space", .roomType = "m.space"});
  const auto marked = hs.createRoom(alice, {.name = "Marked"});
  // Three ways to count as unread follow: a mark without any new message, a pending invitation and
  // a message from somebody else.
  hs.setAccountData(alice, "m.marked_unread", {{"unread", true}}, marked);
  const auto invitation = hs.createRoom(bob, {.name = "Invitation", .invite = {alice.id}});
  const auto noisy = hs.createRoom(alice, {.name = "Noisy", .invite = {bob.id}});
  hs.join(noisy, bob);
  message(noisy, bob, "ping");
  sync();
  auto& list = open();

  struct Case {
    ActiveFilter filter;
    std::set<std::string> rooms;
  };
  // The space appears among all chats only; it is neither a group nor a message. The invitation
  // counts as a group and as unread.
  const Case cases[] = {
      {ActiveFilter::allChats, {group.id, direct.id, space.id, marked.id, invitation.id, noisy.id}},
      {ActiveFilter::unread, {marked.id, invitation.id, noisy.id}},
      {ActiveFilter::groups, {group.id, marked.id, invitation.id, noisy.id}},
      {ActiveFilter::messages, {direct.id}},
  };
  for (const auto& c : cases) {
    list.setActiveFilter(c.filter);
    pumpEventQueue();
    // Kept in a variable because rowIds() returns a new vector on each call, and begin and end
    // have to come from the same one.
    const auto ids = rowIds();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), c.rooms) << toString(c.filter);
    // Choosing a filter also stores its name, which is what the next controller opens with.
    EXPECT_EQ(AppSettings::chatFilter.value(), toString(c.filter));
  }
  // A tag filter is nothing without the tag's name, which this setter does not take.
  EXPECT_THROW(list.setActiveFilter(ActiveFilter::tag), std::logic_error);
}

TEST_F(ChatListControllerTest, TheStoredFilterOpensItsTagOnlyWhileARoomCarriesIt) {
  const auto work = hs.createRoom(alice, {.name = "Work"});
  const auto home = hs.createRoom(alice, {.name = "Home"});
  data.setTags(alice, work, {{"u.work", json::object()}});
  sync();
  for (const auto& [stored, filter, tag] :
       std::vector<std::tuple<std::string, ActiveFilter, std::optional<std::string>>>{
           {"u.work", ActiveFilter::tag, "u.work"},
           {"u.gone", ActiveFilter::allChats, std::nullopt},
           {"unread", ActiveFilter::unread, std::nullopt}}) {
    // Stored before open(), since the new controller picks its filter from the setting. A tag that
    // no room carries falls back to all chats, while "unread" is the name of a built-in filter.
    runUntilComplete(AppSettings::chatFilter.setItem(stored));
    auto& list = open();
    EXPECT_EQ(list.activeFilter(), filter) << stored;
    EXPECT_EQ(list.activeTag(), tag) << stored;
  }
  // Still the list of the last round, which opened with the unread filter.
  EXPECT_EQ(rowIds(), std::vector<std::string>{}) << "nothing is unread";
  runUntilComplete(AppSettings::chatFilter.setItem("u.work"));
  auto& list = open();
  EXPECT_EQ(rowIds(), std::vector<std::string>{work.id});
  EXPECT_EQ(list.userTagCounts(), (std::vector<std::pair<std::string, int>>{{"u.work", 1}}));

  // The last room carrying the tag loses it: all chats again.
  data.setTags(alice, work, json::object());
  syncAndPump();
  // The fallback happens while the list is open, not only at the next start; otherwise it would
  // stay empty under a tag that can no longer be chosen.
  EXPECT_EQ(list.activeFilter(), ActiveFilter::allChats);
  EXPECT_TRUE(list.userTagCounts().empty());
  EXPECT_EQ(rowIds().size(), 2u);
  (void)home;
}

TEST_F(ChatListControllerTest, KeystrokesWithinTheDebounceMakeOneSearchForTheWholeText) {
  async::ScopedFakeClock clock;
  const auto garden = hs.createRoom(bob, {.name = "Garden club", .isPublic = true});
  data.publish(garden, "Garden club", "#garden:localhost");
  data.addToUserDirectory(bob, "Bob Gardener");
  sync();
  auto& list = open();
  const auto searches = [&] { return requestCount("POST", {"_matrix", "client", "v3", "publicRooms"}); };
  // Each keystroke comes 400 ms after the one before, so the wait begins anew before it runs out.
  // After "gar" 400 ms have passed, and the 100 ms added below complete the 500.
  for (const auto* typed : {"g", "ga", "gar"}) {
    list.onSearchEnter(typed);
    clock->advance(std::chrono::milliseconds(400));
  }
  EXPECT_EQ(searches(), 0u);
  clock->advance(std::chrono::milliseconds(100));
  // The search also waits for real request handling, so the loop runs until it has ended and left
  // a result.
  runUntil([&] { return !list.searching() && list.roomSearchResult().has_value(); });
  EXPECT_EQ(searches(), 1u);
  ASSERT_EQ(list.roomSearchResult()->chunk.size(), 1u);
  EXPECT_EQ(list.roomSearchResult()->chunk[0].roomId, garden.id);
  ASSERT_TRUE(list.userSearchResult());
  EXPECT_EQ(list.userSearchResult()->results.size(), 1u);

  // An alias the directory does not list but that resolves: one entry named
  // after it. One that does not resolve: the error in a snack bar, the
  // directory's entries kept and no user results.
  const auto hidden = hs.createRoom(bob, {.name = "Hidden", .isPublic = true});
  data.addAlias("#hidden:localhost", hidden);
  list.onSearchEnter("#hidden:localhost");
  clock->advance(ChatListController::kSearchDebounce);
  runUntil([&] { return !list.searching() && list.roomSearchResult() && !list.roomSearchResult()->chunk.empty(); });
  ASSERT_EQ(list.roomSearchResult()->chunk.size(), 1u);
  EXPECT_EQ(list.roomSearchResult()->chunk[0].name, "#hidden:localhost");
  EXPECT_EQ(list.roomSearchResult()->chunk[0].roomId, hidden.id);

  // Clears the bar so that the one examined below belongs to the alias that does not resolve.
  dialogs->closeSnackBar();
  list.onSearchEnter("#nowhere:localhost");
  clock->advance(ChatListController::kSearchDebounce);
  runUntil([&] { return !list.searching(); });
  ASSERT_TRUE(list.roomSearchResult());
  // The directory did answer, with no entries: the result is present and empty, whereas the user
  // result is absent altogether.
  EXPECT_TRUE(list.roomSearchResult()->chunk.empty());
  EXPECT_FALSE(list.userSearchResult());
  ASSERT_FALSE(dialogs->asked().empty());
  EXPECT_EQ(dialogs->asked().back().kind, testing::ScriptedDialogs::Kind::snackBar);
  EXPECT_EQ(dialogs->asked().back().snackBar->duration, std::chrono::seconds(4));

  // Clearing the field closes the search; a search that was still waiting
  // runs but its results are dropped.
  list.onSearchEnter("x");
  // Leaves search mode at once while the wait started by "x" is still running; letting it run out
  // must not bring results into the closed search.
  list.onSearchEnter("");
  EXPECT_FALSE(list.searchMode());
  clock->advance(ChatListController::kSearchDebounce);
  pumpEventQueue();
  EXPECT_FALSE(list.roomSearchResult());
}

TEST_F(ChatListControllerTest, TheServerPromptRefusesANameWithoutADot) {
  sync();
  auto& list = open();
  // Two inputs for one prompt: the first is refused and the prompt stays open for the second,
  // which is why a single question with one refusal is recorded.
  dialogs->enterText({"localhost", "example.org"});
  list.setServer();
  pumpEventQueue();
  ASSERT_EQ(dialogs->asked().size(), 1u);
  EXPECT_EQ(dialogs->asked()[0].refusals, std::vector<std::string>{std::string(english->invalidServerName())});
  EXPECT_EQ(list.searchServer(), "example.org");
  // The accepted server is also written to the preferences, so it is not lost with this
  // controller.
  EXPECT_EQ(prefs->getString("org.quorvelchat.search.server"), "example.org");
}

TEST_F(ChatListControllerTest, AfterAnAccountSwitchTagsAndRowsDescribeTheNewAccount) {
  const auto aliceRoom = hs.createRoom(alice, {.name = "Alice's"});
  data.setTags(alice, aliceRoom, {{"u.alice", json::object()}});
  // A second client with a database file of its own, so that both accounts are live at the same
  // time.
  testing::TestClient bobAccount{dir.file("b.sqlite")};
  auto& bobClient = bobAccount.client();
  signInWithoutRequest(bobClient, bob);
  const auto bobRoom = hs.createRoom(bob, {.name = "Bob's"});
  data.setTags(bob, bobRoom, {{"u.bob", json::object()}});
  sync();
  // sync() drives alice's client only; Bob's needs a pass of its own wherever he has news.
  runUntilComplete(bobClient.oneShotSync());

  auto& list = open({account.shared(), bobAccount.shared()});
  // The first client of the list is the active one.
  ASSERT_EQ(list.client(), account.shared());
  EXPECT_EQ(list.userTagCounts(), (std::vector<std::pair<std::string, int>>{{"u.alice", 1}}));
  list.setActiveClient(bobAccount.shared());
  pumpEventQueue();
  EXPECT_EQ(list.client(), bobAccount.shared());
  EXPECT_EQ(list.userTagCounts(), (std::vector<std::pair<std::string, int>>{{"u.bob", 1}}));
  EXPECT_EQ(rowIds(), std::vector<std::string>{bobRoom.id});
  // Switching leaves whatever was open, as the room belongs to the other account.
  EXPECT_EQ(wentTo, std::vector<std::string>{"/rooms"});

  // Alice's answers change nothing now.
  RowNotices notices(list.rows());
  data.setTags(alice, aliceRoom, {{"u.alice", json::object()}, {"u.more", json::object()}});
  message(aliceRoom, alice, "still here");
  syncAndPump();
  EXPECT_EQ(list.userTagCounts(), (std::vector<std::pair<std::string, int>>{{"u.bob", 1}}));
  EXPECT_TRUE(notices.count.empty());
  // Bob's do.
  data.setTags(bob, bobRoom, {{"u.bob", json::object()}, {"u.second", json::object()}});
  runUntilComplete(bobClient.oneShotSync());
  pumpEventQueue();
  EXPECT_EQ(list.userTagCounts(), (std::vector<std::pair<std::string, int>>{{"u.bob", 1}, {"u.second", 1}}));
  // The controller is showing Bob's client, so it has to go before that client is disposed.
  controller.reset();
  runUntilComplete(bobClient.dispose());
}

// An own last message shows how far it got: a clock while it goes out,
// no mark once the server took it but no sync brought it back yet, then a
// tick, and two once another member has read it.
TEST_F(ChatListControllerTest, AnOwnLastMessageShowsWhetherItIsSendingSyncedOrSeen) {
  testing::FakeReceipts receipts(hs);
  const auto fakeRoom = hs.createRoom(alice, {.name = "Garden", .invite = {bob.id}});
  hs.join(fakeRoom, bob);
  sync();
  open();
  const auto room = client.getRoomById(fakeRoom.id);
  ASSERT_TRUE(room);
  std::optional<testing::PendingReply> held;
  // The reply is held back, which keeps the message in its sending state for as long as the test
  // needs.
  hs.on("PUT", "/_matrix/client/v3/rooms/" + matrix::pathSegment(fakeRoom.id) + "/send/m.room.message/*")
      .replyLater([&](const testing::RecordedRequest&, testing::PendingReply reply) { held = reply; });
  auto sending = room->sendTextEvent("hello", {.parseCommands = false, .parseMarkdown = false});
  // The row is read only after the request has reached the server, when the message is certainly
  // on its way.
  runUntil([&] {
    pumpEventQueue();
    return held.has_value();
  });
  pumpEventQueue();
  EXPECT_EQ(row(fakeRoom.id).status, ChatListRow::Status::sending);

  // The server keeps it and answers with its id.
  const auto delivered =
      hs.sendEvent(fakeRoom, alice, "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}});
  // Answers with the id of the event the server now really has, so that the sync brings back the
  // same message and not a second one.
  held->send(testing::Answer::json(200, {{"event_id", delivered}}));
  EXPECT_EQ(runUntilComplete(sending), delivered);
  pumpEventQueue();
  EXPECT_EQ(row(fakeRoom.id).status, ChatListRow::Status::none) << "taken, not yet synced";

  syncAndPump();
  EXPECT_EQ(row(fakeRoom.id).status, ChatListRow::Status::sent);
  // The receipt names the own message as read by another member; that turns one tick into two.
  receipts.set(fakeRoom, bob, delivered);
  syncAndPump();
  EXPECT_EQ(row(fakeRoom.id).status, ChatListRow::Status::seen);

  // Bob's message is no own message: no mark.
  message(fakeRoom, bob, "hi");
  syncAndPump();
  EXPECT_EQ(row(fakeRoom.id).status, ChatListRow::Status::none);
}

TEST_F(ChatListControllerTest, ContextMenuActionsReachTheServerBehindTheLoadingDialog) {
  const auto room = hs.createRoom(alice, {.name = "Garden"});
  sync();
  auto& list = open();
  // A sync only where the server has news: it holds one without any.
  const auto act = [&](std::function<void()> script, bool news = true) {
    // The answers are laid out before the menu opens, because the dialogs take them as they are
    // asked. The wait ends when no step is left and the loading dialog is closed.
    script();
    list.chatContextAction(room.id, MenuAnchor{});
    runUntil([&] { return !dialogs->hasPendingSteps() && !dialogs->isLoading(); });
    if (news) syncAndPump();
  };

  act([&] { dialogs->pickFromMenu(std::string(english->markAsUnread())).waitForLoading(); });
  EXPECT_EQ(data.roomAccountData(alice, room, "m.marked_unread"), (json{{"unread", true}}));
  EXPECT_EQ(row(room.id).bubble.text, "0") << "marked unread without a count";
  // Compared as a list, so the order of the entries counts as well.
  EXPECT_EQ(dialogs->asked()[0].choices,
            (std::vector<std::string>{std::string(english->muteChat()), std::string(english->markAsUnread()),
                                      std::string(english->pin()), std::string(english->leave()),
                                      std::string(english->more())}));

  act([&] { dialogs->pickFromMenu(std::string(english->muteChat())).waitForLoading(); });
  EXPECT_TRUE(row(room.id).muted);
  // Muting leaves mentions on and does not silence the room completely.
  EXPECT_EQ(client.getRoomById(room.id)->pushRuleState(), matrix::PushRuleState::mentionsOnly);

  act([&] { dialogs->pickFromMenu(std::string(english->pin())).waitForLoading(); });
  EXPECT_TRUE(data.tags(alice, room).contains("m.favourite"));
  EXPECT_TRUE(row(room.id).favourite);

  // A favourite's second menu has no low-priority entry; a new tag is asked for.
  act([&] {
    dialogs->pickFromMenu(std::string(english->more())).pickFromMenu(std::string(english->addTag()));
    dialogs->enterText({"work"}).waitForLoading();
  });
  // The last three questions are the second menu, the text prompt and the loading dialog, so the
  // second menu is third from the end.
  EXPECT_EQ(dialogs->asked()[dialogs->asked().size() - 3].choices,
            std::vector<std::string>{std::string(english->addTag())});
  // The typed "work" is stored with the prefix u., which marks a tag as the user's own.
  EXPECT_TRUE(data.tags(alice, room).contains("u.work"));
  EXPECT_EQ(list.userTagCounts(), (std::vector<std::pair<std::string, int>>{{"u.work", 1}}));

  // A failure shows in the loading dialog and the row stays as it was.
  hs.failNext("DELETE",
              "/_matrix/client/v3/user/" + matrix::pathSegment(alice.id) + "/rooms/" + matrix::pathSegment(room.id) +
                  "/tags/m.favourite",
              testing::StatefulHomeserver::error(403, "M_FORBIDDEN", "Not today"));
  // The request was refused, so the server has no news and a sync would only be held.
  act([&] { dialogs->pickFromMenu(std::string(english->unpin())).waitForLoading(); }, false);
  EXPECT_TRUE(dialogs->lastLoadingFailed());
  EXPECT_TRUE(row(room.id).favourite);

  // Leaving asks first: a dismissed confirmation stays, OK leaves.
  act([&] { dialogs->pickFromMenu(std::string(english->leave())).dismiss(); }, false);
  // row() throws once the row is gone, so this alone shows that the room is still listed.
  EXPECT_NO_THROW(row(room.id));
  act([&] { dialogs->pickFromMenu(std::string(english->leave())).pressOk().waitForLoading(); });
  EXPECT_EQ(rowIds(), std::vector<std::string>{});
}

TEST_F(ChatListControllerTest, AnUnverifiedOwnDeviceGivesAKeptSnackBarLeadingToTheDevices) {
  // Another device of alice's, signed by itself and by nobody else.
  matrix::olm::initOlmLibrary();
  const auto pair = matrix::olm::PkSigning::create();
  json device = {{"user_id", alice.id},
                 {"device_id", "OTHER"},
                 {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
                 {"keys", {{"curve25519:OTHER", "curve"}, {"ed25519:OTHER", pair.publicKey()}}}};
  // The right side of an assignment is evaluated first, so the text is signed before the
  // signatures are added to the object.
  device["signatures"][alice.id]["ed25519:OTHER"] = pair.sign(matrix::signingText(device));
  matrix::DeviceKeysList own(alice.id, client);
  own.deviceKeys.insert_or_assign(
      "OTHER", matrix::DeviceKeys::fromMatrixDeviceKeys(matrix::record::read<matrix::MatrixDeviceKeys>(device), client));
  // Put into the client's key list directly, before the first sync, so that the check made after
  // that sync finds the device without asking the server for keys.
  client.userDeviceKeys.insert_or_assign(alice.id, std::move(own));
  // Scripted in advance: the snack bar's action is taken as soon as it shows, and the location
  // recorded in wentTo proves where it leads.
  dialogs->takeSnackBarAction();
  auto& list = open();
  // No sync has been made in this test before this point, unlike in the others.
  EXPECT_TRUE(list.waitingForFirstSync());
  syncAndPump();
  runUntil([&] { return !wentTo.empty(); });
  EXPECT_FALSE(list.waitingForFirstSync());
  const auto& asked = dialogs->asked().back();
  ASSERT_EQ(asked.kind, testing::ScriptedDialogs::Kind::snackBar);
  EXPECT_EQ(asked.title, english->oneOfYourDevicesIsNotVerified());
  // Kept until it is dismissed or used, although a duration is given as well.
  EXPECT_TRUE(asked.snackBar->persist);
  EXPECT_TRUE(asked.snackBar->errorColors);
  EXPECT_TRUE(asked.snackBar->showCloseIcon);
  EXPECT_EQ(asked.snackBar->duration, std::chrono::seconds(15));
  EXPECT_EQ(wentTo, std::vector<std::string>{"/rooms/settings/devices"});
}

}  // namespace
}  // namespace tandrel::app

namespace tandrel::app {
namespace {

// Adds what the account menu needs to the list's fixture: the menu flattened to strings, a lookup
// by label and the profile endpoints of the fake server.
class ClientChooserTest : public ChatListControllerTest {
 protected:
  // The menu as kind and label, an account entry as its id.
  std::vector<std::string> menu() {
    std::vector<std::string> out;
    for (const auto& entry : controller->accountsMenu()) {
      switch (entry.kind) {
        case ClientChooserEntry::Kind::action: out.push_back("action " + entry.label); break;
        case ClientChooserEntry::Kind::divider: out.push_back("divider"); break;
        case ClientChooserEntry::Kind::bundleHeader: out.push_back("header " + entry.label); break;
        case ClientChooserEntry::Kind::account: out.push_back(entry.id); break;
      }
    }
    return out;
  }
  // Accounts and actions are both found by their label. The menu is kept in a member because
  // accountsMenu() gives a new list each time; the returned reference holds until the next call of
  // entry().
  const ClientChooserEntry& entry(const std::string& label) {
    entries = controller->accountsMenu();
    for (const auto& e : entries) {
      if (e.label == label) return e;
    }
    throw std::out_of_range("No entry " + label);
  }

  testing::FakeAccountEndpoints profiles{hs};
  std::vector<ClientChooserEntry> entries;
};

TEST_F(ClientChooserTest, OneAccountWithoutBundlesShowsItsEntryOnlyUnderItsOwnProfile) {
  // Set on the server before the controller opens, so that the only wait is for the request
  // itself.
  profiles.setProfile(alice, {{"displayname", "Alice Liddell"}, {"avatar_url", "mxc://localhost/alice"}});
  sync();
  open();
  EXPECT_EQ(controller->activeAccountFace().name, "alice") << "the localpart until the profile is in";
  runUntil([&] { return controller->activeAccountFace().name == "Alice Liddell"; });
  EXPECT_EQ(controller->activeAccountFace().avatarUrl, "mxc://localhost/alice");
  // The account's id carries the name from the profile, so this list also shows that the menu was
  // built anew after the profile came in. With a single account and no bundles there is no header.
  EXPECT_EQ(menu(), (std::vector<std::string>{"action Create group", "action Set status", "action Archive",
                                              "action Settings", "divider", "switch_account_Alice Liddell",
                                              "action Add account"}));
  // The name was polled and the menu read several times since, so the profile must have been
  // remembered.
  EXPECT_EQ(requestCount("GET", {"_matrix", "client", "v3", "profile", alice.id}), 1u) << "fetched once";
}

TEST_F(ClientChooserTest, BundlesNamedByAnIdComeFirstAndSignedOutAccountsAreLeftOut) {
  // Alice's account data puts her in "Family" alone: a header, since the
  // name is not her id. Bob has no bundles: his own, without a header.
  hs.setAccountData(alice, "org.quorvelchat.account_bundles", {{"bundles", {{{"name", "Family"}}}}});
  sync();
  // Bob needs a finished sync of his own, since sync() covers alice's client only.
  testing::TestClient bobAccount{dir.file("b.sqlite")};
  signInWithoutRequest(bobAccount.client(), bob);
  runUntilComplete(bobAccount.client().oneShotSync());
  testing::TestClient signedOut{dir.file("c.sqlite")};
  // Has a user id but was never signed in, so it must not appear in the menu.
  signedOut.client().userID = "@carol:localhost";

  open({account.shared(), bobAccount.shared(), signedOut.shared()});
  // Nine entries: four actions, the divider, Bob, the Family header, alice and the entry that adds
  // an account. Counting is enough to wait for the bundles, as the header is missing until they
  // are known.
  runUntil([&] { return menu().size() == 9; });
  EXPECT_EQ(menu(), (std::vector<std::string>{"action Create group", "action Set status", "action Archive",
                                              "action Settings", "divider", "switch_account_bob", "header Family",
                                              "switch_account_alice", "action Add account"}));

  controller->clientSelected(entry("bob"));
  pumpEventQueue();
  // The shared state and the controller both have to follow the choice; a switch in one alone
  // would leave the page and the list on different accounts.
  EXPECT_EQ(state->client(), bobAccount.shared());
  EXPECT_EQ(controller->client(), bobAccount.shared());

  const std::pair<std::string, std::string> routes[] = {{"Create group", "/rooms/newgroup"},
                                                        {"Archive", "/rooms/archive"},
                                                        {"Settings", "/rooms/settings"},
                                                        {"Add account", "/rooms/settings/addaccount"}};
  for (const auto& [label, location] : routes) {
    // Emptied each round, so the comparison also shows that one choice leads to exactly one place.
    wentTo.clear();
    controller->clientSelected(entry(label));
    EXPECT_EQ(wentTo, std::vector<std::string>{location}) << label;
  }
  // The controller now belongs to Bob's client and is let go before that client is disposed.
  controller.reset();
  runUntilComplete(bobAccount.client().dispose());
}

}  // namespace
}  // namespace tandrel::app
