// Receipt merging, receipts under an event, unread flags and typing users.

#include <gtest/gtest.h>

#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

constexpr const char* kMe = "@me:x";

// Fixture for receipt state without a server: a room on a test client with an SQLite store in a
// temporary directory. Tests merge receipts through merge() or load a whole state with fromJson,
// then ask the room what follows from it. The stored timeline matters only where two receipts have
// to be put in order.
class RoomReceiptsTest : public ::testing::Test {
 protected:
  // The order of these members matters: the client's database lies in this directory and the room
  // is built on the client. Members are destroyed in reverse, so the directory is still there
  // while the client closes.
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>("!r:x", account.client());

  // Receipts under this id are taken as the own position and those of other ids go to others, so
  // it must be set before the first merge.
  void SetUp() override { account.client().userID = kMe; }

  // Stores timeline events oldest first, so the stored list is newest first.
  void storeTimeline(const std::vector<std::string>& oldestFirst) {
    // The events all get the same timestamp of 1, so only the order of storing can tell which one
    // is newer.
    for (const auto& id : oldestFirst) {
      runUntilComplete(account.storage().storeEventUpdate(
          room->id,
          std::make_shared<Event>(json{{"body", id}}, "m.room.message", id, "@b:x",
                                  timestampFromMilliseconds(1), room),
          EventUpdateType::timeline, account.client()));
    }
  }
  void merge(const json& receiptContent) {
    // The update runs on a copy that is written back once it has completed. As the copy starts
    // from the room's present state, merges add up from call to call.
    auto state = room->receiptState;
    runUntilComplete(state.update(ReceiptEventContent::fromJson(receiptContent), room));
    room->updateInfo([&](matrix::RoomInfo& info) { info.receiptState = state; });
  }
  // Nests the receipt as event id, type, user and data. With no thread given, thread_id is left
  // out, and the merge then files the receipt under global and not under main.
  static json receipt(const std::string& eventId, const std::string& type, const std::string& user,
                      std::int64_t ts, std::optional<std::string> thread = std::nullopt) {
    json data = {{"ts", ts}};
    if (thread) data["thread_id"] = *thread;
    return {{eventId, {{type, {{user, data}}}}}};
  }
  // Builds the event in memory only; unlike storeTimeline it leaves the storage untouched.
  Event message(std::string id, std::string sender, std::int64_t ts,
                std::string type = "m.room.message") {
    return Event(json{{"body", "hi"}}, std::move(type), std::move(id), std::move(sender),
                 timestampFromMilliseconds(ts), room);
  }
};

// Where both events are stored, their place in the timeline decides and not the time: public on
// $new at 1 beats private on $old at 2. Times count when the private receipt's event is not
// stored: $far at 5 beats $old at 3, but at 3 it loses to $old at 5. An unstored public receipt
// loses even at 9 against a private one at 1.
TEST_F(RoomReceiptsTest, OwnLatestIsTheNewerOfPrivateAndPublic) {
  struct Step {
    const char* type;
    const char* eventId;
    std::int64_t ts;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Empty when the steps should leave no own position at all.
    std::optional<std::string> latest;
  };
  // Stored newest first: $new, $old. $far is not stored.
  const std::vector<Case> cases = {
      {"private on a newer stored event wins",
       {{"m.read", "$old", 1}, {"m.read.private", "$new", 2}},
       "$new"},
      {"private on an older stored event loses",
       {{"m.read", "$new", 1}, {"m.read.private", "$old", 2}},
       "$new"},
      {"unstored private, later ts",
       {{"m.read", "$old", 3}, {"m.read.private", "$far", 5}},
       "$far"},
      {"unstored private, earlier ts",
       {{"m.read", "$old", 5}, {"m.read.private", "$far", 3}},
       "$old"},
      {"unstored public loses to any private",
       {{"m.read", "$far", 9}, {"m.read.private", "$old", 1}},
       "$old"},
      {"only public", {{"m.read", "$old", 1}}, "$old"},
      {"both on one event", {{"m.read", "$new", 1}, {"m.read.private", "$new", 2}}, "$new"},
      {"fully read alone sets nothing", {{"m.fully_read", "$new", 1}}, std::nullopt},
  };
  storeTimeline({"$old", "$new"});
  // The cases rest on this order, so the test stops here if the storage lists the events
  // differently.
  ASSERT_EQ(runUntilComplete(account.storage().getEventIdList(room)),
            (std::vector<std::string>{"$new", "$old"}));
  for (const auto& c : cases) {
    // Each case starts from an empty receipt state, while the stored timeline is shared by them
    // all.
    room->updateInfo([&](matrix::RoomInfo& info) { info.receiptState = {}; });
    // The steps are merged one at a time, so the latest receipt is worked out after the public one
    // alone and again when the private one arrives.
    for (const auto& step : c.steps) merge(receipt(step.eventId, step.type, kMe, step.ts));
    const auto& latest = room->receiptState.global.latestReceipt;
    // Compares event ids only and maps a missing receipt to nullopt, so the case that sets nothing
    // can be checked the same way.
    EXPECT_EQ(latest ? std::optional(latest->eventId) : std::nullopt, c.latest) << c.name;
    // These receipts name no thread, so no timeline may appear for main.
    EXPECT_FALSE(room->receiptState.main) << c.name;
    // The own receipts must not turn up among the other users' receipts.
    EXPECT_TRUE(room->receiptState.global.others.empty()) << c.name;
  }
}

TEST_F(RoomReceiptsTest, FullyReadRecomputesLatestWithoutMovingAPosition) {
  storeTimeline({"$old", "$new"});
  // The loaded state has no "latest", so the value found after the merge must have been computed
  // from the private and public receipts.
  room->updateInfo([&](matrix::RoomInfo& info) { info.receiptState = LatestReceiptState::fromJson(
      {{"global",
        {{"private", {{"e", "$new"}, {"ts", 2}}}, {"public", {{"e", "$old"}, {"ts", 1}}}}}}); });
  // Had this counted as a position, its time of 7 would stand out against 1 and 2. It only sets
  // off the computation, which picks $new because it lies after $old in the stored timeline.
  merge(receipt("$other", "m.fully_read", kMe, 7));
  const auto& global = room->receiptState.global;
  EXPECT_EQ(global.latestReceipt, (LatestReceiptStateData{"$new", 2}));
  EXPECT_EQ(global.privateReceipt, (LatestReceiptStateData{"$new", 2}));
  EXPECT_EQ(global.publicReceipt, (LatestReceiptStateData{"$old", 1}));
}

TEST_F(RoomReceiptsTest, ThreadsGetTheirOwnTimelinesAndOthersAreReplacedWhateverTheirTime) {
  // One content with two events: on $m another user and the own user read main, and on $t a third
  // user reads the thread $root.
  merge({{"$m",
          {{"m.read",
            {{"@b:x", {{"ts", 5}, {"thread_id", "main"}}},
             {kMe, {{"ts", 6}, {"thread_id", "main"}}}}}}},
         {"$t", {{"m.read.private", {{"@c:x", {{"ts", 7}, {"thread_id", "$root"}}}}}}}});
  // A reference, not a copy, so the checks after the later merges see the new values.
  const auto& state = room->receiptState;
  // Receipts that name a thread leave the global timeline as it was, equal to a default one.
  EXPECT_EQ(state.global, LatestReceiptStateForTimeline{});
  ASSERT_TRUE(state.main);
  EXPECT_EQ(state.main->others.at("@b:x"), (LatestReceiptStateData{"$m", 5}));
  // The own receipt in main becomes its latest, while @b:x from the same entry went to others.
  EXPECT_EQ(state.main->latestReceipt, (LatestReceiptStateData{"$m", 6}));
  EXPECT_EQ(state.thread.at("$root").others.at("@c:x"), (LatestReceiptStateData{"$t", 7}));

  merge(receipt("$a", "m.read", "@b:x", 9));
  merge(receipt("$b", "m.fully_read", "@b:x", 3));
  // For other users the receipt merged last stands: $b at 3 replaces $a at 9, although it is older
  // and of the type m.fully_read, which sets no position for the own user.
  EXPECT_EQ(state.global.others.at("@b:x"), (LatestReceiptStateData{"$b", 3}));

  // Malformed entries are passed over, the rest is merged.
  merge({{"$c",
          {{"m.read", {{"@d:x", {{"ts", "4"}}}, {"nobody", {{"ts", 4}}}, {"@e:x", {{"ts", 4}}}}}}},
         {"c", {{"m.read", {{"@f:x", {{"ts", 4}}}}}}}});
  // The time is the string "4" and not a number, so this one entry is dropped.
  EXPECT_FALSE(state.global.others.contains("@d:x"));
  // Here user and time are in order, but the event id "c" lacks its "$", which drops the receipts
  // under it.
  EXPECT_FALSE(state.global.others.contains("@f:x"));
  // A good entry survives next to bad ones of the same event and type.
  EXPECT_EQ(state.global.others.at("@e:x"), (LatestReceiptStateData{"$c", 4}));
}

// Receipts can name any thread: only the threads read last are kept, each
// with its last readers, while the room's and the main thread's stay whole.
TEST_F(RoomReceiptsTest, ThreadReceiptsAreBoundedByThreadsAndReaders) {
  // Round i gives user i a receipt at time i in a thread of their own, in the shared thread $crowd
  // and in the room as a whole. $crowd is read again in each round, so it stays among the newest
  // threads.
  for (int i = 0; i < 200; ++i) {
    merge(receipt("$e", "m.read", "@u" + std::to_string(i) + ":x", i, "$t" + std::to_string(i)));
    merge(receipt("$e", "m.read", "@u" + std::to_string(i) + ":x", i, "$crowd"));
    merge(receipt("$e", "m.read", "@u" + std::to_string(i) + ":x", i));
  }
  // At time 1 this is older than the threads that are kept, so being the own receipt does not save
  // the thread.
  merge(receipt("$e", "m.read", kMe, 1, "$t0"));
  const auto& state = room->receiptState;
  // $crowd holds one of the 64 places, which leaves 63 for $t137 to $t199.
  EXPECT_EQ(state.thread.size(), 64u);
  EXPECT_TRUE(state.thread.contains("$t199"));
  EXPECT_FALSE(state.thread.contains("$t135"));
  EXPECT_FALSE(state.thread.contains("$t0")) << "an old thread goes, the own receipt with it";
  ASSERT_TRUE(state.thread.contains("$crowd"));
  const auto& crowd = state.thread.at("$crowd").others;
  // Inside one thread the readers are bounded in the same way: the newest 64 are @u136 to @u199,
  // so @u135 is the youngest that must be gone.
  EXPECT_EQ(crowd.size(), 64u);
  EXPECT_TRUE(crowd.contains("@u199:x"));
  EXPECT_FALSE(crowd.contains("@u135:x"));
  // The bound does not touch the global timeline, where each of the 200 users keeps a receipt.
  EXPECT_EQ(state.global.others.size(), 200u);
  // Writing the bounded state to JSON and reading it back must neither lose a thread nor bring one
  // back.
  const auto stored = LatestReceiptState::fromJson(state.toJson());
  EXPECT_EQ(stored.thread.size(), 64u);
}

TEST_F(RoomReceiptsTest, EventShowsEachUserOnceAndTheOwnLatestPosition) {
  // @b:x is on $e twice, in global at 1 and in main at 4. @c:x is on another event, and @t:x is on
  // $e only through the thread $root.
  room->updateInfo([&](matrix::RoomInfo& info) { info.receiptState = LatestReceiptState::fromJson({
      {"global",
       {{"others", {{"@b:x", {{"e", "$e"}, {"ts", 1}}}, {"@c:x", {{"e", "$other"}, {"ts", 2}}}}}}},
      {"main",
       {{"latest", {{"e", "$e"}, {"ts", 3}}},
        {"others", {{"@b:x", {{"e", "$e"}, {"ts", 4}}}, {"@d:x", {{"e", "$e"}, {"ts", 5}}}}}}},
      {"thread", {{"$root", {{"others", {{"@t:x", {{"e", "$e"}, {"ts", 6}}}}}}}}},
  }); });
  // The receipts are found by the event's id in the room's state, so the event need not be stored.
  const auto shown = message("$e", "@b:x", 1).receipts();
  // Flattened to id and time so that one comparison covers order, users and times. @b:x appears
  // once with the global time 1, while @c:x and @t:x are missing.
  std::vector<std::pair<std::string, std::int64_t>> seen;
  for (const auto& r : shown) seen.emplace_back(r.user.id(), millisecondsSinceEpoch(r.time));
  // The own position comes from main because global has none.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                      {"@b:x", 1}, {kMe, 3}, {"@d:x", 5}}));
  EXPECT_EQ(shown[0], (Receipt{User("@b:x", room), timestampFromMilliseconds(1)}));
  // The same user at another time is a different receipt.
  EXPECT_NE(shown[0], (Receipt{User("@b:x", room), timestampFromMilliseconds(2)}));
  // Equal receipts need equal hashes, or an unordered container could hold the same one twice.
  EXPECT_EQ(std::hash<Receipt>{}(shown[0]),
            std::hash<Receipt>{}(Receipt{User("@b:x", room), timestampFromMilliseconds(1)}));
}

// A last event counts as new unless it is the own one, has no preview type, or some receipt shows
// that it was read. The event's time is 10: an own receipt at 9 is too old, one at 10 is enough,
// and one on the event itself counts even at 1.
TEST_F(RoomReceiptsTest, NewMessagesFollowTheLastEventAndTheOwnReceipt) {
  // @inv:x was invited by the own user, so their member record's sender is
  // the own user and their receipt counts as a sign of reading.
  room->setState(std::make_shared<User>(json{{"membership", "invite"}}, kMe, "@inv:x", room));
  struct Case {
    const char* name;
    std::optional<Event> lastEvent;
    // The global timeline in its stored form; an empty object means that nobody has a receipt.
    json receipts;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no last event", std::nullopt, json::object(), false},
      {"no receipt at all", message("$e", "@b:x", 10), json::object(), true},
      {"own message", message("$e", kMe, 10), json::object(), false},
      {"not a preview type", message("$e", "@b:x", 10, "m.reaction"), json::object(), false},
      {"own receipt older",
       message("$e", "@b:x", 10),
       {{"latest", {{"e", "$d"}, {"ts", 9}}}, {"others", json::object()}},
       true},
      {"own receipt newer",
       message("$e", "@b:x", 10),
       {{"latest", {{"e", "$d"}, {"ts", 10}}}, {"others", json::object()}},
       false},
      {"own receipt on it despite an older time",
       message("$e", "@b:x", 10),
       {{"latest", {{"e", "$e"}, {"ts", 1}}}, {"others", json::object()}},
       false},
      {"receipt of a member the own user invited",
       message("$e", "@b:x", 10),
       {{"others", {{"@inv:x", {{"e", "$e"}, {"ts", 1}}}}}},
       false},
      {"receipt of another member",
       message("$e", "@b:x", 10),
       {{"others", {{"@c:x", {{"e", "$e"}, {"ts", 1}}}}}},
       true},
  };
  for (const auto& c : cases) {
    // Last event and receipts are both replaced for each case, so nothing carries over from the
    // one before.
    room->updateInfo([&](matrix::RoomInfo& info) { info.lastEvent = c.lastEvent; });
    room->updateInfo([&](matrix::RoomInfo& info) { info.receiptState = LatestReceiptState::fromJson({{"global", c.receipts}}); });
    EXPECT_EQ(room->hasNewMessages(), c.expected) << c.name;
  }
}

TEST_F(RoomReceiptsTest, UnreadFlagsComeFromCountsAccountDataAndMembership) {
  // Takes JSON and not a bool, so that a case can store a value of the wrong type such as "yes".
  const auto flag = [](const char* type, json unread) {
    return std::pair<std::string, BasicEvent>(type, BasicEvent(type, {{"unread", unread}}));
  };
  struct Case {
    const char* name;
    std::map<std::string, BasicEvent> accountData;
    std::int64_t notifications;
    Membership membership;
    // The three answers build on each other: a marked room is also unread, and an unread one also
    // passes the check that includes invites.
    bool marked, unread, unreadOrInvited;
  };
  // The stable type decides as soon as it is there: its false hides a true under the older type. A
  // value that is not a boolean reads as not marked and does not throw.
  const std::vector<Case> cases = {
      {"nothing", {}, 0, Membership::join, false, false, false},
      {"notifications", {}, 2, Membership::join, false, true, true},
      {"invited", {}, 0, Membership::invite, false, false, true},
      {"marked", {flag("m.marked_unread", true)}, 0, Membership::join, true, true, true},
      {"older type",
       {flag("com.corvane.marked_unread", true)},
       0,
       Membership::join,
       true,
       true,
       true},
      {"stable type wins",
       {flag("m.marked_unread", false), flag("com.corvane.marked_unread", true)},
       0,
       Membership::join,
       false,
       false,
       false},
      {"not a boolean", {flag("m.marked_unread", "yes")}, 0, Membership::join, false, false, false},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so a flag of an earlier case cannot leak into this one.
    room->updateInfo([&](matrix::RoomInfo& info) { info.accountData = c.accountData; });
    room->updateInfo([&](matrix::RoomInfo& info) { info.notificationCount = c.notifications; });
    room->updateInfo([&](matrix::RoomInfo& info) { info.membership = c.membership; });
    EXPECT_EQ(room->markedUnread(), c.marked) << c.name;
    EXPECT_EQ(room->isUnread(), c.unread) << c.name;
    EXPECT_EQ(room->isUnreadOrInvited(), c.unreadOrInvited) << c.name;
  }

  // The last case left no m.fully_read entry, and a missing one reads as an empty string.
  EXPECT_EQ(room->fullyRead(), "");
  room->updateInfo([&](matrix::RoomInfo& info) { info.accountData.insert_or_assign("m.fully_read",
                                         BasicEvent("m.fully_read", {{"event_id", "$f"}})); });
  EXPECT_EQ(room->fullyRead(), "$f");
}

TEST_F(RoomReceiptsTest, TypingUsersComeFromTheTypingEphemeralUntilItExpires) {
  // Set up before the first typing notice, so that the expiry is measured on this clock and the
  // test need not wait.
  tandrel::async::ScopedFakeClock clock;
  // Asks the room anew at each call, because the answer changes as the clock moves.
  const auto ids = [&] {
    std::vector<std::string> ids;
    for (const auto& user : room->typingUsers()) ids.push_back(user.id());
    return ids;
  };
  EXPECT_TRUE(ids().empty());
  room->setEphemeral(BasicEvent("m.typing", {{"user_ids", "@b:x"}}));
  // A user_ids that is a single string and not a list counts as nobody typing.
  EXPECT_TRUE(ids().empty());
  room->setEphemeral(BasicEvent("m.typing", {{"user_ids", {"@b:x", 5, "@c:x"}}}));
  // The number 5 in the list is skipped and its neighbours are kept in order.
  EXPECT_EQ(ids(), (std::vector<std::string>{"@b:x", "@c:x"}));

  // The end of typing comes with no answer: the room announces it itself.
  std::vector<RoomChangeNotice> notices;
  // Listening begins after the typing notices were set, so what is collected below comes from the
  // expiry.
  auto onRoom = account.client().roomChangeStream.stream().listen(
      [&](const RoomChangeNotice& notice) { notices.push_back(notice); });
  // The clock has stood still since the notice was set, so this is exactly one millisecond before
  // the end.
  clock->advance(Room::kTypingTimeout - std::chrono::milliseconds(1));
  // Listeners are served from the event queue. Without pumping it, the empty list below would
  // prove nothing.
  tandrel::testing::pumpEventQueue();
  EXPECT_TRUE(notices.empty());
  clock->advance(std::chrono::milliseconds(1));
  tandrel::testing::pumpEventQueue();
  EXPECT_TRUE(ids().empty());
  // One notice only, although a typing ephemeral was set twice at the same clock time.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].roomId, "!r:x");
  // The notice names the ephemerals as what changed, and the timeline stays unmarked.
  EXPECT_TRUE(notices[0].ephemerals);
  EXPECT_FALSE(notices[0].timeline);
}

}  // namespace
}  // namespace matrix
