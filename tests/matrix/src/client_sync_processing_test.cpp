// Client::handleSync on scripted answers: order, room list, last events,
// notifications and what reaches the store.

#include <gtest/gtest.h>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/doors/encryption_room_source.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/pass_through_encryption.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// Every fixture client gets this user id, so an event with this sender counts as the account's
// own, which is what keeps "$own2" out of the notifications further down.
constexpr const char* kMe = "@me:x";

// Builds a message event with no state_key and no unsigned part; a test that needs either adds it
// to the result, as the call member and echo events do. The type comes last because a caller that
// changes it must give fitting content as well.
json message(const std::string& id, const std::string& sender, std::int64_t ts,
             json content = {{"msgtype", "m.text"}, {"body", "hello"}},
             const std::string& type = "m.room.message") {
  return {{"type", type},       {"event_id", id},          {"sender", sender},
          {"content", content}, {"origin_server_ts", ts}};
}

// The user is both sender and state_key, so the event is a member speaking for itself. The event
// id depends only on user and membership: "@b:x" and "join" give "$m-@b:xjoin" whatever the
// timestamp. Two such events for one user share an id unless the test overwrites event_id.
json member(const std::string& userId, const std::string& membership, std::int64_t ts = 1) {
  return {{"type", "m.room.member"},
          {"event_id", "$m-" + userId + membership},
          {"sender", userId},
          {"state_key", userId},
          {"content", {{"membership", membership}}},
          {"origin_server_ts", ts}};
}

// `{event}` passed as one json is that event, not a list of it.
json joined(json timeline, json extra = json::object()) {
  if (!timeline.is_array()) timeline = json::array({timeline});
  json room = {{"timeline", {{"events", std::move(timeline)}}}};
  // A shallow merge: keys in extra such as "state" or "summary" are added beside the timeline,
  // while a "timeline" key in extra would replace the whole one just built.
  room.update(extra);
  return room;
}

// Runs each test on a client with its own database file, without a login or a server. Tests feed
// answers through sync(), then compare the room list in memory (roomOrder, lastEventId) with what
// the store holds (storedIds), since the two are written at different moments and have to agree.
class ClientSyncTest : public ::testing::Test {
 protected:
  // Declared before the account because the account's initializer asks it for a path. Members are
  // destroyed in reverse order, so the account goes first and the directory after it.
  TempDir dir;
  // Power levels in memory, so redactions can be checked against them.
  TestClient account{dir.file("a.sqlite"),
                     ClientOptions{.importantStateEvents = {"m.room.power_levels"}}};
  // Refers into account and is valid only as long as that member lives.
  Client& client = account.client();

  // No test here signs this client in, so its user id is set by hand. Own and foreign events are
  // told apart through it.
  void SetUp() override { client.userID = kMe; }

  // Parses the answer and runs handleSync inside one database transaction, as the changes it
  // collects are applied to memory only once that transaction commits. The lambda can capture
  // update by reference because runUntilComplete returns only when the work is finished. A missing
  // next_batch becomes "n" for tests that don't look at the token.
  void sync(json answer, std::optional<Direction> direction = std::nullopt) {
    if (!answer.contains("next_batch")) answer["next_batch"] = "n";
    auto update = record::read<SyncUpdate>(answer);
    runUntilComplete(client.database()->transaction(
        [&]() -> tandrel::async::Future<void> { co_await client.handleSync(update, direction); }));
    // Listeners hear of an answer after its transaction, so the queue is emptied here; without
    // this a test could compare its recorded events before they arrive.
    pumpEventQueue();
  }
  std::vector<std::string> roomOrder() const {
    std::vector<std::string> ids;
    for (const auto& room : client.rooms) ids.push_back(room->id);
    return ids;
  }
  // Gives nullopt both for a room that is not in the list and for a known room without a last
  // event.
  std::optional<std::string> lastEventId(const std::string& roomId) {
    const auto room = client.getRoomById(roomId);
    return room && room->lastEvent ? std::optional(room->lastEvent->eventId) : std::nullopt;
  }
  // Asks the store and not the room in memory. The ids come newest first: after "$a1" and then
  // "$a2" the result is "$a2", "$a1". The room must still be in the client's list, because the
  // lookup result is passed on unchecked.
  std::vector<std::string> storedIds(const std::string& roomId) {
    return runUntilComplete(account.storage().getEventIdList(client.getRoomById(roomId)));
  }
};

TEST_F(ClientSyncTest, RoomMapsRunJoinLeaveInviteWithProgressPerMap) {
  // Makes "!known:x" a joined room, so that the leave below has something to remove. It runs
  // before the listeners are set up, which keeps its own progress and token out of the recorded
  // lists.
  sync({{"rooms", {{"join", {{"!known:x", joined(json::array())}}}}}});
  std::vector<std::string> members;
  std::vector<double> progress;
  auto onMember = client.memberChangeStream.stream().listen(
      [&](const std::string& id) { members.push_back(id); });
  auto onStatus = client.syncStatusStream.stream().listen([&](const SyncStatusUpdate& status) {
    EXPECT_EQ(status.status, SyncStatus::processing);
    // A status without progress is recorded as -1, a value the expected list doesn't contain, so
    // it fails the comparison instead of passing for 0.
    progress.push_back(status.progress.value_or(-1));
  });
  std::vector<std::string> syncs;
  auto onSync = client.syncStream.stream().listen(
      [&](const SyncUpdate& update) { syncs.push_back(update.nextBatch); });

  // Written in the reverse order: the processing order is join, leave, invite.
  sync({{"next_batch", "b2"},
        {"rooms",
         {{"invite",
           {{"!i1:x", {{"invite_state", {{"events", {member("@i1:x", "join")}}}}}},
            {"!i2:x", {{"invite_state", {{"events", {member("@i2:x", "join")}}}}}},
            {"!i3:x", {{"invite_state", {{"events", {member("@i3:x", "join")}}}}}}}},
          {"leave", {{"!known:x", {{"state", {{"events", {member("@l:x", "leave")}}}}}}}},
          {"join", {{"!j1:x", {{"state", {{"events", {member("@j1:x", "join")}}}}}},
                    {"!j2:x", {{"state", {{"events", {member("@j2:x", "join")}}}}}}}},
          {"knock", {{"!k:x", {{"knock_state", {{"events", {member("@k:x", "knock")}}}}}}}}}}});

  // Each room's only event is a member event named after the room, so this list shows the order in
  // which the rooms were handled: both joins, the leave, then the three invites. "@k:x" is absent
  // because the knock produces no member change.
  EXPECT_EQ(members, (std::vector<std::string>{"@j1:x", "@j2:x", "@l:x", "@i1:x", "@i2:x", "@i3:x"}));
  // Progress starts again for each map and counts its finished rooms: two joins give 1/2 and 1,
  // the single leave gives 1, three invites give 1/3, 2/3 and 1. The knock adds no entry.
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1, 1, 1.0 / 3, 2.0 / 3, 1}));
  EXPECT_EQ(syncs, std::vector<std::string>{"b2"});
  EXPECT_FALSE(client.getRoomById("!known:x")) << "a left room leaves the list";
  EXPECT_FALSE(client.getRoomById("!k:x")) << "a knock only reaches syncStream";
  const auto stored = runUntilComplete(account.storage().getRoomList(client));
  // The five are the two new joined rooms and the three invites; "!known:x" and "!k:x" are not
  // among them.
  EXPECT_EQ(stored.size(), 5u) << "the left room is forgotten by the store too";
}

// What counts as the first sync is decided by client.prevBatch: while it is unset, events reach
// the timeline stream but raise no notification and no call event. The same kind of answer is sent
// before and after setting it, so the token is the difference that matters.
TEST_F(ClientSyncTest, NotificationsAndCallEventsWaitForTheFirstSync) {
  // The suffix gives the two answers different event ids in the same rooms, so the second one
  // brings new events and not repeats. The push rules travel in the answer itself and are needed
  // to decide what notifies. The invite event carries no event_id, which is why its notification
  // appears under an id made from the room: "invite_for_!inv:x".
  const auto answer = [](const std::string& suffix) {
    return json{
        {"rooms",
         {{"join",
           {{"!r:x", joined({message("$a" + suffix, "@b:x", 10),
                             message("$own" + suffix, kMe, 11),
                             message("$call" + suffix, "@b:x", 12,
                                     {{"call_id", "c"}, {"version", 1}}, "m.call.invite")},
                            {{"unread_notifications", {{"notification_count", 2}}}})}}},
          {"invite",
           {{"!inv:x",
             {{"invite_state",
               {{"events",
                 {{{"type", "m.room.member"},
                   {"sender", "@b:x"},
                   {"state_key", kMe},
                   {"content", {{"membership", "invite"}}}}}}}}}}}}}},
        {"account_data",
         {{"events",
           {{{"type", "m.push_rules"},
             {"content", json::parse(tandrel::testing::readFile(tandrel::testing::testDataPath(
                             "default_push_rules.json")))["content"]}}}}}}};
  };
  std::vector<std::string> timeline, notified;
  std::vector<std::size_t> calls;
  auto onTimeline = client.timelineEventStream.stream().listen(
      [&](const Event& e) { timeline.push_back(e.eventId); });
  auto onNotification = client.notificationEventStream.stream().listen(
      [&](const Event& e) { notified.push_back(e.eventId); });
  auto onCalls = client.callEventsStream.stream().listen(
      [&](const std::vector<BasicEventWithSender>& events) { calls.push_back(events.size()); });

  // The fixture leaves prevBatch unset, so this answer is treated as the first. All three events
  // still reach the timeline stream, the own one included.
  sync(answer("1"));
  EXPECT_EQ(timeline, (std::vector<std::string>{"$a1", "$own1", "$call1"}));
  EXPECT_TRUE(notified.empty());
  EXPECT_TRUE(calls.empty());

  // Set by hand, since these tests call handleSync directly and the token is kept by the caller.
  // From here on the client no longer counts as being in its first sync.
  client.prevBatch = "n";
  sync(answer("2"));
  // The call event notifies like an ordinary message, and the invitation follows the joined room's
  // events because invites are processed last.
  EXPECT_EQ(notified, (std::vector<std::string>{"$a2", "$call2", "invite_for_!inv:x"}))
      << "never the own message";
  // The stream carries lists: one list arrived, holding the single call event of this answer.
  EXPECT_EQ(calls, std::vector<std::size_t>{1});
}

// Takes three rooms through a chain of small answers. Each step relies on the state the previous
// one left, so the order of the calls matters.
TEST_F(ClientSyncTest, RoomListFollowsRoomUpdates) {
  sync({{"rooms", {{"join", {{"!a:x", joined(json::array())}}}}}});
  sync({{"rooms",
         {{"join", {{"!b:x", joined(json::array())}}},
          {"invite", {{"!c:x", {{"invite_state", {{"events", json::array()}}}}}}}}}});
  // "!a:x" and "!b:x" have no events and no tags, so nothing ranks one above the other and they
  // keep their order of arrival. "!c:x" comes first only because it is an invitation.
  EXPECT_EQ(roomOrder(), (std::vector<std::string>{"!c:x", "!a:x", "!b:x"}))
      << "after the sort: the invitation first, then the others in their order";

  // This pointer is kept over the following answers, so the checks on it also show that an update
  // changes the existing room object and does not replace it.
  const auto a = client.getRoomById("!a:x");
  // Puts the room in the state that the next answer describes, so that answer carries no change.
  a->updateInfo([](RoomInfo& info) { info.notificationCount = 3; });
  int updates = 0;
  auto onUpdate = a->onUpdate.stream().listen([&](const std::string&) { ++updates; });
  const json repeat = {{"rooms",
                        {{"join",
                          {{"!a:x", {{"unread_notifications",
                                      {{"notification_count", 3}, {"highlight_count", 0}}}}}}}}}};
  // The answer says 3 notifications and 0 highlights, exactly what the room has, so onUpdate has
  // to stay silent.
  sync(repeat);
  EXPECT_EQ(updates, 0) << "a repeated joined update emits nothing";
  // The count goes from 3 to 0, a real change, and gives exactly one update. It also shows that an
  // explicit 0 is applied and not taken for a missing value.
  sync({{"rooms", {{"join", {{"!a:x", {{"unread_notifications", {{"notification_count", 0}}}}}}}}}});
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(a->notificationCount, 0);

  a->updateInfo([](RoomInfo& info) { info.summary.mHeroes = std::vector<std::string>{"@h:x"}; });
  // This summary has only the joined count. The heroes set just before must survive, so a key
  // missing from the summary means unchanged and not cleared.
  sync({{"rooms", {{"join", {{"!a:x", {{"summary", {{"m.joined_member_count", 4}}}}}}}}}});
  EXPECT_EQ(a->summary.mJoinedMemberCount, 4);
  EXPECT_EQ(a->summary.mHeroes, std::vector<std::string>{"@h:x"}) << "summary keys merge";

  // "!c:x" has been an invite until now. A join for it turns the existing entry into a joined
  // room, and the list stays at three.
  sync({{"rooms",
         {{"join",
           {{"!c:x", {{"timeline", {{"events", json::array()}, {"prev_batch", "p"}}}}}}}}}});
  EXPECT_EQ(client.getRoomById("!c:x")->membership, Membership::join);
  EXPECT_EQ(client.getRoomById("!c:x")->prev_batch, "p") << "an accepted invite takes prev_batch";

  // Leaving a room the client never had must not create an entry for it; the three are still
  // "!a:x", "!b:x" and "!c:x".
  sync({{"rooms", {{"leave", {{"!unknown:x", json::object()}}}}}});
  EXPECT_EQ(client.rooms.size(), 3u);
}

// The timestamps work against the expected order: by time alone it would be ordinary (500), low
// (100), favourite (50). The result can therefore only come from the invite state and the tags,
// which rank above the last event's time.
TEST_F(ClientSyncTest, SortPutsInvitesThenFavouritesThenOrdinaryThenLowPriority) {
  const auto tag = [](const char* name) {
    return json{{"account_data", {{"events", {{{"type", "m.tag"}, {"content", {{"tags", {{name, json::object()}}}}}}}}}}};
  };
  sync({{"rooms",
         {{"join",
           {{"!ordinary:x", joined({message("$o", "@b:x", 500)})},
            {"!low:x", joined({message("$l", "@b:x", 100)}, tag("m.lowpriority"))},
            {"!fav:x", joined({message("$f", "@b:x", 50)}, tag("m.favourite"))}}},
          {"invite", {{"!invite:x", json::object()}}}}}});
  EXPECT_EQ(roomOrder(),
            (std::vector<std::string>{"!invite:x", "!fav:x", "!ordinary:x", "!low:x"}));
}

// A limited timeline means there is a gap between the stored events and the new ones, so the
// stored ones can't be kept as if they were adjacent. The only new event is a reaction, which
// can't serve as last event, and the old last event is gone from the store; the placeholder fills
// the place.
TEST_F(ClientSyncTest, LimitedTimelineDropsTheStoredTimelineAndSetsThePlaceholder) {
  sync({{"rooms", {{"join", {{"!r:x", joined({message("$old", "@b:x", 5)})}}}}}});
  EXPECT_EQ(storedIds("!r:x"), std::vector<std::string>{"$old"});

  sync({{"rooms",
         {{"join",
           {{"!r:x", {{"timeline",
                       {{"events", {message("$react", "@b:x", 77, json::object(), "m.reaction")}},
                        {"limited", true},
                        {"prev_batch", "gap"}}}}}}}}}});
  const auto room = client.getRoomById("!r:x");
  // "$old" is gone, but the reaction is stored even though it does not become the last event.
  EXPECT_EQ(storedIds("!r:x"), std::vector<std::string>{"$react"});
  ASSERT_TRUE(room->lastEvent);
  EXPECT_EQ(room->lastEvent->type, "com.corvane.refreshing_last_event");
  EXPECT_EQ(room->lastEvent->content["body"], "Refreshing last event...");
  // The placeholder takes its time from the event in the new timeline, 77, and not from "$old",
  // which had 5.
  EXPECT_EQ(millisecondsSinceEpoch(room->lastEvent->originServerTs), 77);
  EXPECT_EQ(room->prev_batch, "gap");
}

// Runs a table of short timelines and checks which event the room shows as its last and whether it
// is redacted. Each case gets its own room, so no case can build on another's last event.
TEST_F(ClientSyncTest, LastEventRules) {
  // Only "@mod:x" has a level, 50; everybody else falls back to the Matrix default of 0, while
  // redacting another member's event needs 50 by default. That separates the moderator cases from
  // those of "@c:x". The event reaches the room state in memory through the fixture's
  // importantStateEvents.
  const json powerLevels = {{"type", "m.room.power_levels"},
                            {"event_id", "$pl"},
                            {"sender", "@b:x"},
                            {"state_key", ""},
                            {"origin_server_ts", 1},
                            {"content", {{"users", {{"@mod:x", 50}}}}}};
  // An edit is an ordinary message whose relation names the event it replaces. Its own id is what
  // lastEventId shows when the edit is accepted as the new last event.
  const auto edit = [](const std::string& id, const std::string& sender, const std::string& of) {
    return message(id, sender, 20,
                   {{"body", "* fixed"},
                    {"m.new_content", {{"body", "fixed"}}},
                    {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", of}}}});
  };
  // The target is in a top-level "redacts" key, not in the content, so this is built by hand
  // instead of through message().
  const auto redaction = [](const std::string& id, const std::string& sender,
                            const std::string& of) {
    return json{{"type", "m.room.redaction"}, {"event_id", id},  {"sender", sender},
                {"redacts", of},              {"content", json::object()}, {"origin_server_ts", 30}};
  };
  // The redacted flag is checked twice, on the last event and on the stored "$m", so each case has
  // to contain an event with the id "$m".
  struct Case {
    const char* name;
    json events;
    std::string lastEventId;
    bool redacted;
  };
  // An edit takes over only if it comes from the sender of the last event and targets that event,
  // or the same event the last edit targets: with "$e1" shown for "$m", "$e2" for "$m" replaces
  // it. An edit of "$old" leaves "$m" in place. A permitted redaction of "$m" while "$e" is shown
  // brings back "$m" in redacted form; a refused one leaves "$e" as it was.
  const std::vector<Case> cases = {
      {"an edit of the last event", {message("$m", "@b:x", 1), edit("$e", "@b:x", "$m")}, "$e",
       false},
      {"an edit by someone else", {message("$m", "@b:x", 1), edit("$e", "@c:x", "$m")}, "$m",
       false},
      {"an edit of an older event",
       {message("$old", "@b:x", 1), message("$m", "@b:x", 2), edit("$e", "@b:x", "$old")}, "$m",
       false},
      {"an edit of what the last edit changes",
       {message("$m", "@b:x", 1), edit("$e1", "@b:x", "$m"), edit("$e2", "@b:x", "$m")}, "$e2",
       false},
      {"a reaction", {message("$m", "@b:x", 1), message("$r", "@c:x", 2, json::object(), "m.reaction")}, "$m",
       false},
      {"a redaction by the sender", {message("$m", "@b:x", 1), redaction("$x", "@b:x", "$m")},
       "$m", true},
      {"a redaction by a moderator", {message("$m", "@b:x", 1), redaction("$x", "@mod:x", "$m")},
       "$m", true},
      {"a redaction by a member without the level",
       {message("$m", "@b:x", 1), redaction("$x", "@c:x", "$m")}, "$m", false},
      {"a redaction of the edited event",
       {message("$m", "@b:x", 1), edit("$e", "@b:x", "$m"), redaction("$x", "@b:x", "$m")}, "$m",
       true},
      {"a redaction of the edited event without the level",
       {message("$m", "@b:x", 1), edit("$e", "@b:x", "$m"), redaction("$x", "@c:x", "$m")}, "$e",
       false},
      {"the newest of several messages",
       {message("$a", "@b:x", 1), message("$m", "@c:x", 2),
        message("$r", "@c:x", 3, json::object(), "m.reaction")},
       "$m", false},
      {"a redaction of the newest of several messages",
       {message("$a", "@b:x", 1), message("$m", "@b:x", 2), redaction("$x", "@b:x", "$m")}, "$m",
       true},
      {"an edit of the newest of several messages",
       {message("$a", "@c:x", 1), message("$m", "@b:x", 2), edit("$e", "@b:x", "$m")}, "$e",
       false},
      {"a redaction of an edit of the newest of several messages",
       {message("$a", "@b:x", 1), message("$m", "@b:x", 2), edit("$e", "@b:x", "$m"),
        redaction("$x", "@mod:x", "$m")},
       "$m", true},
  };
  // Numbers the rooms "!case0:x", "!case1:x" and so on, which keeps each case on a fresh room.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto roomId = "!case" + std::to_string(index++) + ":x";
    sync({{"rooms",
           {{"join", {{roomId, {{"state", {{"events", {powerLevels}}}},
                                {"timeline", {{"events", c.events}}}}}}}}}});
    const auto room = client.getRoomById(roomId);
    // A fatal failure here ends the whole test, so the cases after it do not run; the trace names
    // the case that stopped it.
    ASSERT_TRUE(room->lastEvent);
    EXPECT_EQ(room->lastEvent->eventId, c.lastEventId);
    EXPECT_EQ(room->lastEvent->redacted(), c.redacted);
    // Looks up "$m" even where the last event is "$e": in the refused redaction, "$e" stays shown
    // and the stored "$m" must stay unredacted as well.
    const auto stored = runUntilComplete(account.storage().getEventById("$m", room));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->redacted(), c.redacted) << "the store follows the same rule";
  }
}

// A message whose sender the room's state lacks brings the sender's member
// row in: the last one stored before the message, by this answer or by an
// earlier one, and none stored after it.
TEST_F(ClientSyncTest, AMessageBringsItsSendersLastStoredMemberIntoTheRoomState) {
  // Sets its own event id because "@b:x" joins twice below, and member() would give both events
  // the id "$m-@b:xjoin".
  const auto named = [](const std::string& userId, const std::string& name, const std::string& id) {
    auto event = member(userId, "join");
    event["event_id"] = id;
    event["content"]["displayname"] = name;
    return event;
  };
  // Only stores the member row of "@old:x". The timeline is empty, so no message refers to that
  // sender until the next answer.
  sync({{"rooms",
         {{"join",
           {{"!r:x",
             {{"state", {{"events", {named("@old:x", "stored before", "$o")}}}},
              {"timeline", {{"events", json::array()}}}}}}}}}});
  // Three senders, three situations: "@b:x" has a row in the state and a newer one earlier in the
  // timeline, "@old:x" has only the row from the previous answer, and the row of "@late:x" comes
  // after its message "$3".
  sync({{"rooms",
         {{"join",
           {{"!r:x",
             {{"state", {{"events", {named("@b:x", "in the state", "$b1")}}}},
              {"timeline",
               {{"events",
                 {named("@b:x", "in the timeline", "$b2"), message("$1", "@b:x", 2),
                  message("$2", "@old:x", 3), message("$3", "@late:x", 4),
                  named("@late:x", "after the message", "$l")}}}}}}}}}}});
  const auto room = client.getRoomById("!r:x");
  // Keeps two cases apart: nullopt means the room state has no member event for the user, an empty
  // string means there is one without a display name.
  const auto shownName = [&](const std::string& userId) -> std::optional<std::string> {
    const auto state = room->getState("m.room.member", userId);
    if (!state) return std::nullopt;
    return state->content.value("displayname", "");
  };
  EXPECT_EQ(shownName("@b:x"), "in the timeline");
  EXPECT_EQ(shownName("@old:x"), "stored before");
  // The row of "@late:x" is in the same answer, but after "$3" and with no later message from that
  // user, so nothing brings it into the room state.
  EXPECT_EQ(shownName("@late:x"), std::nullopt);
}

// A rejected call is followed by the event that ends a call. If both name the same call, the
// rejection stays as last event; if the ended call is another one, the newer event takes over.
TEST_F(ClientSyncTest, CallRejectStaysForTheEndOfItsOwnCall) {
  const json reject = message("$rej", "@b:x", 1, {{"call_id", "c1"}, {"application", "m.call"}},
                              "m.call.reject");
  // A call's end is an empty membership list whose previous content still holds the call, so the
  // id of the ended call can only be read from prev_content. The "junk" string in that list is not
  // an object and has to be passed over without spoiling the entry behind it.
  const auto ended = [](const std::string& id, const std::string& callId) {
    auto event = message(id, "@b:x", 2, {{"memberships", json::array()}}, "com.corvane.call.member");
    event["state_key"] = "@b:x";
    event["unsigned"] = {
        {"prev_content",
         {{"memberships", {"junk", {{"call_id", callId}, {"application", "m.call"}}}}}}};
    return event;
  };
  // Both rooms get the same rejection of "c1" and differ only in the call that ends, "c1" or "c2",
  // so the call id alone decides between "$rej" and "$end".
  sync({{"rooms", {{"join", {{"!same:x", joined({reject, ended("$end", "c1")})},
                             {"!other:x", joined({reject, ended("$end", "c2")})}}}}}});
  EXPECT_EQ(lastEventId("!same:x"), "$rej");
  EXPECT_EQ(lastEventId("!other:x"), "$end");
}

// Once a room has an encryption algorithm, an event naming another one must have no effect at all:
// no update, no stored row, no change of state. One that repeats the algorithm is accepted as
// usual.
TEST_F(ClientSyncTest, ASecondEncryptionEventWithAnotherAlgorithmIsIgnored) {
  const auto encryption = [](const std::string& id, const std::string& algorithm) {
    return json{{"type", "m.room.encryption"}, {"event_id", id},
                {"sender", "@b:x"},            {"state_key", ""},
                {"origin_server_ts", 1},       {"content", {{"algorithm", algorithm}}}};
  };
  sync({{"rooms", {{"join", {{"!r:x", {{"state", {{"events", {encryption("$e1", "m.megolm.v1.aes-sha2")}}}}}}}}}}});
  int updates = 0;
  auto onEvent = client.eventUpdateStream.stream().listen([&](const EventUpdate&) { ++updates; });
  // Both events come in one timeline, the differing one first, so this also shows that dropping
  // "$e2" doesn't stop the events after it.
  sync({{"rooms", {{"join", {{"!r:x", joined({encryption("$e2", "evil"), encryption("$e3", "m.megolm.v1.aes-sha2")})}}}}}});
  // The one update belongs to "$e3". The listener was added after the first answer, so "$e1" is
  // not counted.
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(storedIds("!r:x"), std::vector<std::string>{"$e3"});
  // The state lookup returns the base event type, which has no eventId; the cast reaches the full
  // event behind it. "$e3" has replaced "$e1" as the room's state.
  const auto state = std::dynamic_pointer_cast<Event>(client.getRoomById("!r:x")->getState("m.room.encryption"));
  EXPECT_EQ(state->eventId, "$e3");
}

TEST_F(ClientSyncTest, FakeSyncGoesThroughTheProcessing) {
  sync({{"rooms", {{"join", {{"!r:x", joined({message("$m", "@b:x", 1)})}}}}}});
  const auto room = client.getRoomById("!r:x");

  // Called on the room without a transaction opened by the test, unlike sync(). The new last event
  // is expected as soon as the future completes, with no pumping of the event queue.
  runUntilComplete(room->_handleFakeSync(record::read<SyncUpdate>(
      json{{"next_batch", ""},
           {"rooms", {{"join", {{"!r:x", joined({message("$fake", "@b:x", 2)})}}}}}})));
  EXPECT_EQ(lastEventId("!r:x"), "$fake");

}

// Without listeners the processing frees the answer on a worker and gives
// the remembering timeline streams only each room's last event. What it
// stores and shows must not depend on that, and a listener, even one that
// subscribes while the answer is processed, gets the whole answer.
class ClientSyncListenerTest : public ::testing::Test {
 protected:
  // Two clients are needed side by side, so the setup that ClientSyncTest does in SetUp is done in
  // this constructor. Both use the same options, otherwise their stores and states could differ
  // for reasons other than the listener.
  struct Account {
    explicit Account(const std::string& path)
        : test(path, ClientOptions{.importantStateEvents = {"m.room.power_levels"}}) {
      test.client().userID = kMe;
    }
    TestClient test;
    Client& client() { return test.client(); }
  };

  TempDir dir;
  Account listened{dir.file("listened.sqlite")};
  Account quiet{dir.file("quiet.sqlite")};
  // Must stand before onSync: the listener writes into this vector, so it has to exist first and
  // be destroyed last.
  std::vector<SyncUpdate> received;
  // Only the "listened" account gets a syncStream listener. The "quiet" one has none, and that is
  // the one difference between the two accounts.
  tandrel::async::StreamSubscription onSync = listened.client().syncStream.stream().listen(
      [this](const SyncUpdate& update) { received.push_back(update); });

  // Fixes the token and the key count, so the parsed answer is already complete and can be
  // compared for equality with what a listener receives.
  static SyncUpdate read(json answer) {
    answer["next_batch"] = "n";
    // handleSync fills in a missing count.
    answer["device_one_time_keys_count"] = {{"signed_curve25519", 3}};
    return record::read<SyncUpdate>(answer);
  }
  // Takes an already parsed answer by const reference, so the same object can go to both clients
  // and still be compared with the received copy afterwards.
  static void sync(Client& client, const SyncUpdate& update,
                   std::optional<Direction> direction = std::nullopt) {
    runUntilComplete(client.database()->transaction(
        [&]() -> tandrel::async::Future<void> { co_await client.handleSync(update, direction); }));
    pumpEventQueue();
  }
  // Turns every table into lines of table name, key and value. Sorting by key makes the result
  // independent of the order in which the rows were written. A value that is not text is written
  // as an empty string.
  static std::vector<std::string> rows(Account& account) {
    std::vector<std::string> all;
    for (const auto table : MatrixSdkDatabase::tableNames()) {
      for (const auto& row :
           account.test.sqlite().query("SELECT k, v FROM " + std::string(table) + " ORDER BY k").rows) {
        all.push_back(std::string(table) + " " + std::get<std::string>(row[0]) + " " +
                      (std::holds_alternative<std::string>(row[1]) ? std::get<std::string>(row[1]) : ""));
      }
    }
    return all;
  }
  // The room list as shown: order, last events and the state held in memory.
  static std::vector<std::string> shown(Client& client) {
    std::vector<std::string> lines;
    for (const auto& room : client.rooms) {
      lines.push_back(room->id + " " + (room->lastEvent ? room->lastEvent->toJson().dump() : "-"));
      for (const auto& [type, byKey] : room->states) {
        for (const auto& [key, event] : byKey) {
          // The room state holds full events and also reduced ones, such as those from an invite.
          // Only a full event has toJson; the others go through the record writer, so both kinds
          // end up in the comparison.
          const auto* full = dynamic_cast<const Event*>(event.get());
          lines.push_back(type + "|" + key + " " +
                          (full ? full->toJson() : record::write<nlohmann::json>(*event)).dump());
        }
      }
    }
    // These two streams remember their latest event, and that value is read here without a
    // listener. A "-" marks a stream that has not carried one yet.
    const auto& last = client.timelineEventStream.value();
    lines.push_back("timeline " + (last ? last->toJson().dump() : "-"));
    const auto& history = client.historyEventStream.value();
    lines.push_back("history " + (history ? history->toJson().dump() : "-"));
    return lines;
  }
};

// Sends three answers to both accounts and expects equal stores and equal memory. The events are
// picked to cover handling that looks at other events or extra fields: an edit, a redaction, an
// echo, previous content, receipts, an invite and a leave.
TEST_F(ClientSyncListenerTest, TheAnswerReachesListenersWholeAndTheResultIsTheSame) {
  const json edit = {{"msgtype", "m.text"},
                     {"body", "* fixed"},
                     {"m.new_content", {{"msgtype", "m.text"}, {"body", "fixed"}}},
                     {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$2"}}}};
  json encryption = {{"type", "m.room.encryption"}, {"event_id", "$enc"}, {"sender", "@b:x"},
                     {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}},
                     {"origin_server_ts", 1}};
  // The redaction comes from the sender of "$1", so it is permitted without any power levels in
  // the room.
  json redaction = message("$red", "@b:x", 6, {{"reason", "no"}}, "m.room.redaction");
  redaction["redacts"] = "$1";
  // An own message that carries a transaction id and a sending status in its unsigned part; both
  // have to come through the same way in either account.
  json echo = message("$echo", kMe, 7);
  echo["unsigned"] = {{"transaction_id", "t1"}, {kMessageSendingStatusKey, 0}};
  // Member "@b:x" is already in the first answer's state under the id member() builds, so this
  // second one gets "$again" to be a separate event.
  json withPrevious = member("@b:x", "join", 8);
  withPrevious["unsigned"] = {{"prev_content", {{"membership", "invite"}}}, {"age", 5}};
  withPrevious["event_id"] = "$again";

  // The order matters: the first answer creates the rooms, the second adds newer events to "!r:x",
  // and the third goes backwards with Direction::b and brings the older "$0".
  const std::vector<std::pair<SyncUpdate, std::optional<Direction>>> answers = {
      {read({{"rooms",
              {{"join",
                {{"!r:x",
                  joined({message("$1", "@b:x", 2), message("$2", "@c:x", 3),
                          message("$3", "@c:x", 4, edit), member("@d:x", "join", 5), redaction},
                         {{"state", {{"events", {member("@b:x", "join"), encryption}}}},
                          {"ephemeral",
                           {{"events",
                             {{{"type", "m.receipt"},
                               {"content",
                                {{"$2", {{"m.read", {{"@b:x", {{"ts", 9}}}}}}}}}}}}}}})},
                 {"!s:x", joined(message("$s1", "@b:x", 1))}}},
               {"invite",
                {{"!i:x", {{"invite_state", {{"events", {member("@b:x", "join")}}}}}}}},
               {"leave", {{"!s2:x", joined(message("$l1", "@b:x", 1))}}}}},
             {"account_data", {{"events", {{{"type", "m.direct"}, {"content", json::object()}}}}}}}),
       std::nullopt},
      {read({{"rooms",
              {{"join", {{"!r:x", joined({echo, withPrevious, message("$4", "@c:x", 9)})}}}}}}),
       std::nullopt},
      {read({{"rooms",
              {{"join",
                {{"!r:x", joined({message("$0", "@c:x", 0)},
                                 {{"state", {{"events", {member("@c:x", "join", 0)}}}}})}}}}}}),
       Direction::b},
  };
  for (const auto& [update, direction] : answers) {
    sync(listened.client(), update, direction);
    sync(quiet.client(), update, direction);
  }

  // Checked before the loop because it indexes received by the position of the answer.
  ASSERT_EQ(received.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(received[i], answers[i].first) << "answer " << i;
  }
  EXPECT_EQ(rows(quiet), rows(listened));
  EXPECT_EQ(shown(quiet.client()), shown(listened.client()));
  const auto& timeline = quiet.client().timelineEventStream.value();
  const auto& history = quiet.client().historyEventStream.value();
  // "$4" is the last event of the second answer. The backward answer after it goes to the history
  // stream and leaves this value alone, which is why "$0" shows up only there.
  EXPECT_EQ(timeline ? timeline->eventId : "", "$4");
  EXPECT_EQ(history ? history->eventId : "", "$0");
}

// Puts the subscription in the middle of the work: there is a room before "!r:x" and one after it,
// and the late listener must get the events of all three.
TEST_F(ClientSyncListenerTest, AListenerSubscribingDuringTheProcessingGetsTheWholeAnswer) {
  const json encryption = {{"type", "m.room.encryption"}, {"event_id", "$enc"},
                           {"sender", "@b:x"}, {"state_key", ""},
                           {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}},
                           {"origin_server_ts", 1}};
  const json state = {{"state", {{"events", {member("@b:x", "join"), encryption}}}}};
  const auto update = read(
      {{"rooms",
        {{"join",
          {{"!a:x", joined({message("$a1", "@b:x", 1), message("$a2", "@b:x", 2)})},
           {"!r:x", joined({message("$r1", "@b:x", 3)}, state)},
           {"!z:x", joined({message("$z1", "@b:x", 4)})}}}}}});
  // The processing logs the encryption of the second room; a listener
  // subscribes right then, after the first room's events were taken.
  tandrel::testing::LogCapture logs;
  std::vector<SyncUpdate> late;
  tandrel::async::StreamSubscription onLate;
  // The sink is called while the answer is being processed, which makes a log line usable as a
  // hook. The isActive check keeps it to one subscription, should the line appear again.
  Logs::instance().setSink([&](std::string_view line) {
    if (line.find("End to end encryption enabled in !r:x") == std::string_view::npos) return;
    if (onLate.isActive()) return;
    onLate = quiet.client().syncStream.stream().listen(
        [&](const SyncUpdate& answer) { late.push_back(answer); });
  });
  sync(quiet.client(), update);
  // Without this a changed log text would show up only as a missing answer; the message points at
  // the real cause.
  ASSERT_TRUE(onLate.isActive()) << "the log line the test waits for is gone";
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late.front(), update);
}

// One answer is one SQLite transaction, its batch token included; an answer
// that fails on the way leaves the store as it was, batch token and all.
TEST_F(ClientSyncTest, AnAnswerIsOneStoreTransactionAndAFailedOneStoresNothing) {
  // Writes the client row first, as the batch token is kept in it and storedBatch() reads it from
  // there. The observer is set afterwards, so this write is not counted.
  runUntilComplete(client.database()->storeClient(
      {.homeserverUrl = "https://x", .token = "t", .userId = kMe, .prevBatch = "b0"}));
  int begins = 0, commits = 0;
  // Sees each SQL statement and counts transaction starts and commits, which shows whether an
  // answer was split up or opened a second transaction.
  account.sqlite().setStatementObserver([&](std::string_view sql) {
    if (sql.starts_with("BEGIN")) ++begins;
    if (sql.starts_with("COMMIT")) ++commits;
  });
  // Uses processSyncAnswer, which stores the batch token along with the answer, where sync() goes
  // through handleSync alone. The parsed answer is held in the lambda's own capture, so it
  // outlives this function's parameter while the transaction runs.
  const auto process = [&](json answer) {
    return client.database()->transaction(
        [&, update = record::read<SyncUpdate>(answer)] { return client.processSyncAnswer(update); });
  };
  const auto storedBatch = [&] {
    return runUntilComplete(client.database()->getClient())->at("prev_batch");
  };

  // Two rooms, a member, presence and account data, so that several kinds of writes have to share
  // the single transaction.
  runUntilComplete(process(
      {{"next_batch", "b1"},
       {"rooms", {{"join", {{"!a:x", joined({message("$a1", "@b:x", 1), message("$a2", "@b:x", 2)})},
                            {"!b:x", joined({member("@b:x", "join"), message("$b1", "@b:x", 3)})}}}}},
       {"presence", {{"events", {{{"type", "m.presence"}, {"sender", "@b:x"},
                                  {"content", {{"presence", "online"}}}}}}}},
       {"account_data", {{"events", {{{"type", "m.direct"}, {"content", json::object()}}}}}}}));
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(storedBatch(), "b1");

  begins = commits = 0;
  // The transaction fails after the answer was handled; its writes go with it.
  const auto refused = [&](json answer) {
    return client.database()->transaction(
        [&, update = record::read<SyncUpdate>(answer)]() -> tandrel::async::Future<void> {
          co_await client.processSyncAnswer(update);
          throw std::runtime_error("disk full");
        });
  };
  tandrel::testing::failureOf<std::runtime_error>(
      refused({{"next_batch", "b2"}, {"rooms", {{"join", {{"!a:x", joined(message("$a3", "@b:x", 4))}}}}}}));
  EXPECT_EQ(commits, 0);
  // Done before the reads below, which need no counting. The observer also refers to local
  // counters and must not outlive them.
  account.sqlite().setStatementObserver(nullptr);
  EXPECT_EQ(storedBatch(), "b1");
  // Neither the failed answer's event nor a hole is left behind: the list is what the first answer
  // stored, newest first.
  EXPECT_EQ(storedIds("!a:x"), (std::vector<std::string>{"$a2", "$a1"}));
  const auto stored = runUntilComplete(account.storage().getEventById("$a3", client.getRoomById("!a:x")));
  EXPECT_FALSE(stored);

  // A room id the store refuses costs only that room: the answer goes
  // through and the batch token advances, so the loop does not ask for the
  // same batch for ever.
  tandrel::testing::LogCapture logs;
  // The joined room and the refused invite come in the same answer, which shows that a refusal in
  // one map doesn't cost the update in another.
  runUntilComplete(process(
      {{"next_batch", "b3"},
       {"rooms", {{"join", {{"!a:x", joined(message("$a4", "@b:x", 6))}}},
                  {"invite", {{"!z|bad:x", {{"invite_state", {{"events", {member(kMe, "invite")}}}}}}}}}}}));
  EXPECT_EQ(storedBatch(), "b3");
  EXPECT_EQ(lastEventId("!a:x"), "$a4");
  EXPECT_FALSE(client.getRoomById("!z|bad:x"));
  // The two rooms are "!a:x" and "!b:x" from the first answer.
  EXPECT_EQ(runUntilComplete(account.storage().getRoomList(client)).size(), 2u);
  const auto warnings = logs.titles(Level::warning);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Skipping the update of a room whose id the store refuses: !z|bad:x"),
            warnings.end());
}

// What the probe of a refused answer showed: memory kept a room the store
// never held, a last event it does not have, and told the timelines.
TEST_F(ClientSyncTest, ARefusedAnswerChangesNothingAndItsRetryIsAppliedOnce) {
  // With a token set this is not a first sync, so the answer would raise notifications if it went
  // through. Without it, silence on that stream would prove nothing.
  client.prevBatch = "b0";
  sync({{"rooms", {{"join", {{"!a:x", joined(message("$a1", "@b:x", 1))}}}}}});
  const auto a = client.getRoomById("!a:x");
  // A copy of the room's values, not a reference, so it keeps the old counts while the room itself
  // may change.
  const auto before = a->info();
  const auto order = roomOrder();

  // All streams write into this one list, which records what was heard as well as the order across
  // streams.
  std::vector<std::string> heard;
  auto onTimeline = client.timelineEventStream.stream().listen(
      [&](const Event& event) { heard.push_back("timeline " + event.eventId); });
  auto onState = client.roomStateStream.stream().listen(
      [&](const RoomStateUpdate& update) { heard.push_back("state " + update.state->type); });
  auto onMember = client.memberChangeStream.stream().listen(
      [&](const std::string& id) { heard.push_back("member " + id); });
  auto onNotice = client.notificationEventStream.stream().listen(
      [&](const Event& event) { heard.push_back("notification " + event.eventId); });
  auto onAccountData = client.accountDataStream.stream().listen(
      [&](const BasicEvent& event) { heard.push_back("account data " + event.type); });
  auto onPresence = client.presenceStream.stream().listen(
      [&](const Presence& presence) { heard.push_back("presence " + presence.senderId); });
  auto onRoom = client.roomChangeStream.stream().listen(
      [&](const RoomChangeNotice& notice) { heard.push_back("room " + notice.roomId); });
  auto onSync = client.syncStream.stream().listen(
      [&](const SyncUpdate& update) { heard.push_back("sync " + update.nextBatch); });
  auto onUpdate = a->onUpdate.stream().listen([&](const std::string&) { heard.push_back("update"); });

  // Every part of this answer has a check below: state, last event, counts, summary, typing, tag,
  // a new room, an invite, presence and account data. It is sent twice unchanged, first refused
  // and then accepted.
  const json answer = {
      {"next_batch", "b1"},
      {"rooms",
       {{"join",
         {{"!a:x", joined({member("@c:x", "join"), message("$a2", "@c:x", 2)},
                          {{"unread_notifications", {{"notification_count", 5}}},
                           {"summary", {{"m.joined_member_count", 3}}},
                           {"ephemeral", {{"events", {{{"type", "m.typing"},
                                                       {"content", {{"user_ids", {"@c:x"}}}}}}}}},
                           {"account_data", {{"events", {{{"type", "m.tag"},
                                                          {"content", {{"tags", {{"m.favourite", json::object()}}}}}}}}}}})},
          {"!new:x", joined(message("$n1", "@b:x", 3))}}},
        {"invite", {{"!inv:x", {{"invite_state", {{"events", {member(kMe, "invite")}}}}}}}}}},
      {"presence", {{"events", {{{"type", "m.presence"}, {"sender", "@c:x"},
                                 {"content", {{"presence", "online"}}}}}}}},
      {"account_data", {{"events", {{{"type", "m.direct"}, {"content", {{"@c:x", {"!a:x"}}}}}}}}}};
  // Fails after the answer has been handled completely, so anything that reached memory before the
  // commit would still be there afterwards.
  const auto refused = [&] {
    return client.database()->transaction(
        [&, update = record::read<SyncUpdate>(answer)]() -> tandrel::async::Future<void> {
          co_await client.processSyncAnswer(update);
          throw std::runtime_error("disk full");
        });
  };
  tandrel::testing::failureOf<std::runtime_error>(refused());
  // A notice that was wrongly queued would be delivered here; without pumping, the empty list
  // below could be empty only because nothing had run yet.
  pumpEventQueue();

  EXPECT_EQ(heard, std::vector<std::string>{}) << "a refused answer tells nobody anything";
  EXPECT_EQ(roomOrder(), order);
  EXPECT_FALSE(client.getRoomById("!new:x"));
  EXPECT_FALSE(client.getRoomById("!inv:x"));
  EXPECT_EQ(a->lastEvent->eventId, "$a1");
  EXPECT_FALSE(a->getState("m.room.member", "@c:x"));
  EXPECT_EQ(a->notificationCount, before.notificationCount);
  EXPECT_EQ(a->summary.mJoinedMemberCount, before.summary.mJoinedMemberCount);
  EXPECT_FALSE(a->roomAccountData.contains("m.tag"));
  EXPECT_FALSE(a->ephemerals.contains("m.typing"));
  EXPECT_FALSE(client.accountData.contains("m.direct"));
  EXPECT_FALSE(client.presences.contains("@c:x"));
  EXPECT_EQ(storedIds("!a:x"), std::vector<std::string>{"$a1"});

  // The retry applies it, and every listener hears each thing once.
  sync(answer);
  EXPECT_EQ(a->lastEvent->eventId, "$a2");
  EXPECT_TRUE(a->getState("m.room.member", "@c:x"));
  EXPECT_EQ(a->notificationCount, 5);
  EXPECT_EQ(a->summary.mJoinedMemberCount, 3);
  EXPECT_TRUE(a->isFavourite());
  EXPECT_TRUE(a->ephemerals.contains("m.typing"));
  EXPECT_TRUE(client.accountData.contains("m.direct"));
  // The invite comes first. "!a:x" stands above "!new:x" although its last event is older (2
  // against 3), because the answer tags it as a favourite.
  EXPECT_EQ(roomOrder(), (std::vector<std::string>{"!inv:x", "!a:x", "!new:x"}));
  const auto count = [&](const std::string& what) {
    return std::count(heard.begin(), heard.end(), what);
  };
  // The counts also cover the refused attempt, since heard was never cleared. A 2 would mean that
  // something of the first attempt was kept and announced together with the retry.
  for (const auto* once : {"timeline $a2", "timeline $n1", "member @c:x", "account data m.direct",
                           "presence @c:x", "room !a:x", "room !new:x", "room !inv:x", "sync b1"}) {
    EXPECT_EQ(count(once), 1) << once;
  }
  EXPECT_EQ(heard.back(), "sync b1") << "the whole answer comes last";
}

// Fixes the order of the four stages by writing down, at each step, whether COMMIT has been seen
// and whether the room already shows a last event.
TEST_F(ClientSyncTest, AnAnswerIsCollectedThenCommittedThenAppliedThenAnnounced) {
  int commits = 0;
  account.sqlite().setStatementObserver([&](std::string_view sql) {
    if (sql.starts_with("COMMIT")) ++commits;
  });
  std::vector<std::string> steps;
  // Adds " committed" once a COMMIT statement was observed and " applied" once "!a:x" has a last
  // event. The room doesn't exist at the start, so a missing room counts as not applied.
  const auto seen = [&](const std::string& step) {
    const auto room = client.getRoomById("!a:x");
    steps.push_back(step + (commits ? " committed" : "") +
                    (room && room->lastEvent ? " applied" : ""));
  };
  auto onTimeline = client.timelineEventStream.stream().listen(
      [&](const Event& event) { seen("timeline " + event.eventId); });
  std::vector<RoomChangeNotice> notices;
  auto onRoom = client.roomChangeStream.stream().listen([&](const RoomChangeNotice& notice) {
    seen("room " + notice.roomId);
    notices.push_back(notice);
  });
  auto onSync = client.syncStream.stream().listen([&](const SyncUpdate&) { seen("sync"); });

  auto update = record::read<SyncUpdate>(json{
      {"next_batch", "n"},
      {"rooms",
       {{"join",
         {{"!a:x", joined({message("$a1", "@b:x", 1), message("$a2", "@b:x", 2)},
                          {{"ephemeral",
                            {{"events",
                              {{{"type", "m.receipt"},
                                {"content", {{"$a2", {{"m.read", {{"@b:x", {{"ts", 3}}}}}}}}}}}}}}})}}}}}});
  // The two afterCommit callbacks stand on either side of handleSync. They run in the order they
  // were registered, so the first sees the state just before the answer is applied and the second
  // the state just after.
  runUntilComplete(client.database()->transaction([&]() -> tandrel::async::Future<void> {
    client.database()->afterCommit([&] { seen("commit"); });
    co_await client.handleSync(update);
    seen("collected");
    client.database()->afterCommit([&] { seen("after the apply"); });
  }));
  pumpEventQueue();

  // "collected" has neither mark: when handleSync returns, nothing is committed and memory is
  // unchanged. The listeners come after the last commit callback, with the events first, then the
  // room notice, then the whole answer.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "collected", "commit committed", "after the apply committed applied",
                       "timeline $a1 committed applied", "timeline $a2 committed applied",
                       "room !a:x committed applied", "sync committed applied"}));
  // Two messages and a receipt for the same room are gathered into a single notice whose flags say
  // what changed; accountData stays false because the answer has none for this room.
  ASSERT_EQ(notices.size(), 1u) << "one notice per room per answer";
  EXPECT_TRUE(notices[0].added);
  EXPECT_TRUE(notices[0].timeline);
  EXPECT_TRUE(notices[0].lastEvent);
  EXPECT_TRUE(notices[0].receipts);
  EXPECT_FALSE(notices[0].accountData);
  // The observer refers to the local counter, so it is taken off before the test ends.
  account.sqlite().setStatementObserver(nullptr);
}

// The real answers of a large account, into an encrypted store; a client
// started again on that file (a new process restoring its session) shows the
// same list: the same rooms in the same order, with the same names and the
// same last events.
TEST(ClientSyncFixtureTest, RealAnswersSurviveARestart) {
  tandrel::testing::StatefulHomeserver hs;
  const auto heavy = hs.addUser("@heavy:localhost", "password");
  const auto session = hs.signIn(heavy);
  TempDir dir;
  const auto path = dir.file("heavy.sqlite");
  // Both clients must open the file with the same key, otherwise the second one could not read
  // what the first one wrote.
  const std::string key = "k3y-for-the-heavy-account";
  // The part of a room that has to survive the restart. The default comparison covers all three
  // fields.
  struct Seen {
    std::string id, name, lastEvent;
    bool operator==(const Seen&) const = default;
  };
  const auto seen = [](const Client& client) {
    std::vector<Seen> list;
    for (const auto& room : client.rooms) {
      list.push_back({room->id, room->getLocalizedDisplayname(),
                      room->lastEvent ? room->lastEvent->eventId : ""});
    }
    return list;
  };
  std::vector<Seen> before;
  {
    // Lives in its own block, so that the first client is closed and destroyed before the second
    // one opens the same file.
    TestClient account(path, {}, key);
    auto& client = account.client();
    client.userID = session.userId;
    // The order is part of the test: the incremental answer builds on the first, and the third one
    // brings longer timelines for rooms the store already has.
    for (const char* name : {"sync-heavy-limit10.json", "sync-heavy-incremental.json",
                             "sync-heavy-limit50.json"}) {
      auto update = record::read<SyncUpdate>(
          json::parse(tandrel::testing::readFile(tandrel::testing::fixturePath(name))));
      // Stores the token in the same transaction as the answer, which handleSync does not do by
      // itself. The client's own prevBatch is moved on too, because storeClient writes it back
      // below.
      runUntilComplete(client.database()->transaction([&]() -> tandrel::async::Future<void> {
        co_await client.handleSync(update);
        co_await client.database()->storePrevBatch(update.nextBatch);
        client.prevBatch = update.nextBatch;
      }));
    }
    // Saves the session and the token, without which init() on the second client would have no
    // account to restore.
    runUntilComplete(client.database()->storeClient({.homeserverUrl = hs.homeserver().toString(),
                                                     .token = session.accessToken,
                                                     .userId = session.userId,
                                                     .deviceId = session.deviceId,
                                                     .prevBatch = client.prevBatch}));
    // The running client has the members that name a room once it asked
    // the store for them; a restarted one must have them without asking.
    for (const auto& room : client.rooms) runUntilComplete(room->loadHeroUsers());
    pumpEventQueue();
    before = seen(client);
    EXPECT_EQ(before.size(), 520u);
    account.close();
  }
  // The second client does talk to the test homeserver, so it gets a real HTTP client, where the
  // first one only worked on files.
  ClientOptions options;
  options.httpClient = std::make_shared<SoupHttpClient>();
  TestClient restarted(path, std::move(options), key);
  auto& client = restarted.client();
  // Set before init() so that no sync loop keeps running and changes the list while it is
  // compared.
  client.backgroundSync = false;
  // The server does not know this account's rooms: its first answer can
  // add nothing to what the store gave.
  runUntilComplete(client.init());
  const auto after = seen(client);
  ASSERT_EQ(after.size(), 520u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    // A fatal check, unlike the two below: once one position holds another room, comparing names
    // and last events would only report follow-up differences.
    ASSERT_EQ(after[i].id, before[i].id) << "position " << i;
    EXPECT_EQ(after[i].name, before[i].name) << after[i].id;
    EXPECT_EQ(after[i].lastEvent, before[i].lastEvent) << after[i].id;
  }
  runUntilComplete(client.dispose(false));
}

}  // namespace
}  // namespace matrix

namespace matrix {
namespace {

// Doors that decrypt every event to a plain message and keep a session
// change for the commit, noting what the rooms showed when they were asked.
class RecordingDoors : public tandrel::testing::PassThroughEncryption {
 public:
  // Keeps only a reference, so the client has to outlive this object's use of it.
  explicit RecordingDoors(const Client& client) : client_(client) {}
  // Writes its calls into the same list as the inherited doors, so the order between decryption
  // and the other doors can be compared. The event is taken by value, changed and returned; the
  // caller sees only the plain message.
  tandrel::async::Future<MatrixEvent> decryptRoomEvent(std::string roomId, MatrixEvent event,
                                                       bool /*live*/,
                                                       encryption::SessionChanges& changes) override {
    // Asks the client from outside whether the room is already known as encrypted. While an answer
    // is still being collected it is not, so the suffix would show that the room was made visible
    // too early.
    const bool shown = client_.encryptionRoomSource().encryptionAlgorithm(roomId).has_value();
    calls.push_back("decrypt " + event.eventId + (shown ? " in a shown room" : ""));
    // Runs only if the transaction commits. The id is copied into the callback, because the event
    // itself has been handed back by then.
    changes.onCommit([this, id = event.eventId] { calls.push_back("session of " + id); });
    event.type = "m.room.message";
    event.content = {{"msgtype", "m.text"}, {"body", "plain"}};
    co_return event;
  }

 private:
  const Client& client_;
};

TEST_F(ClientSyncTest, EncryptionDoorsOpenInTheAnswersOrderAndTheirChangesWaitForTheCommit) {
  auto doors = std::make_shared<RecordingDoors>(client);
  client.setSyncEncryption(doors);
  // The ciphertext is a dummy; the doors above replace the content without looking at it.
  const json encrypted = {{"type", "m.room.encrypted"},
                          {"event_id", "$x"},
                          {"sender", "@b:x"},
                          {"origin_server_ts", 5},
                          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "c"}}}};
  // The room's encryption event and its first encrypted message come in the same answer, so the
  // message has to be decrypted although the client doesn't show the room yet.
  const json answer = {
      {"next_batch", "n"},
      {"to_device", {{"events", {{{"type", "m.dummy"}, {"sender", "@b:x"}, {"content", json::object()}}}}}},
      {"rooms",
       {{"join",
         {{"!e:x", joined(encrypted,
                          {{"state", {{"events", {{{"type", "m.room.encryption"},
                                                   {"event_id", "$enc"},
                                                   {"sender", "@b:x"},
                                                   {"state_key", ""},
                                                   {"origin_server_ts", 1},
                                                   {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}}}})}}}}},
      {"device_lists", {{"changed", {"@b:x"}}}},
      {"device_one_time_keys_count", {{"signed_curve25519", 3}}}};

  // Refused: the session change is never kept.
  tandrel::testing::failureOf<std::runtime_error>(client.database()->transaction(
      [&, update = record::read<SyncUpdate>(answer)]() -> tandrel::async::Future<void> {
        co_await client.handleSync(update);
        throw std::runtime_error("disk full");
      }));
  // The doors are asked even for an answer that is refused later, but "session of $x" is missing,
  // because its callback waits for a commit that never comes.
  EXPECT_EQ(doors->calls,
            (std::vector<std::string>{"toDevice", "decrypt $x", "deviceLists", "oneTimeKeys"}));

  doors->calls.clear();
  sync(answer);
  // The decrypt entry again lacks " in a shown room", so the refused attempt left no trace of the
  // room either.
  EXPECT_EQ(doors->calls, (std::vector<std::string>{"toDevice", "decrypt $x", "deviceLists",
                                                    "oneTimeKeys", "session of $x"}))
      << "to-device first, decryption with the room, the session kept after the commit";
  const auto room = client.getRoomById("!e:x");
  ASSERT_TRUE(room && room->lastEvent);
  EXPECT_EQ(room->lastEvent->type, "m.room.message") << "decrypted before the room saw it";
  const auto stored = runUntilComplete(account.storage().getEventById("$x", room));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content.value("body", ""), "plain") << "and before the store did";
  // The same question the doors asked during the processing now has an answer, as the room's
  // encryption was applied after the commit.
  EXPECT_EQ(client.encryptionRoomSource().encryptionAlgorithm("!e:x"), "m.megolm.v1.aes-sha2");
}

}  // namespace
}  // namespace matrix
