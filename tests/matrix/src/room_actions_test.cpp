// Room settings and membership actions against the StatefulHomeserver: what
// each action sends, and what the client holds afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_actions.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::Client;
using matrix::Membership;
using matrix::MatrixException;
using matrix::Room;
using nlohmann::json;

// Runs a client signed in as alice against the fake homeserver, while bob acts on the server side
// only, through hs. The client does not sync by itself, so a test can look at its state before and
// after a pass that it starts.
class RoomActionsTest : public ::testing::Test {
 protected:
  RoomActionsTest() {
    installActionEndpoints(hs);
    alice = hs.addUser("@alice:localhost", "wonderland");
    bob = hs.addUser("@bob:localhost", "builder");
    client().homeserver = hs.homeserver();
    // Passes in the background would come at times of their own and blur what the client holds
    // before and after a sync.
    client().backgroundSync = false;
    // The session is opened on the server side and its token, user and device are handed to init,
    // so the client starts out signed in without a login of its own.
    const auto session = hs.signIn(alice);
    Client::InitArguments arguments;
    arguments.newToken = session.accessToken;
    arguments.newUserID = session.userId;
    arguments.newDeviceID = session.deviceId;
    runUntilComplete(client().init(std::move(arguments)));
  }
  ~RoomActionsTest() override {
    // Done in the destructor body, while the clock, the server and the account all still exist;
    // the members are destroyed only after it.
    runUntilComplete(client().dispose(false));
    // A held long-poll settles before the clock that holds it goes.
    clock.advance(1h);
    // Lets the work that the advanced clock has released run before the members go.
    pumpEventQueue();
  }

  static matrix::ClientOptions options() {
    matrix::ClientOptions options;
    options.httpClient = std::make_shared<matrix::SoupHttpClient>();
    // Much longer than the sixty seconds by which the invite test moves the clock, so that step
    // does not reach the request timeout.
    options.defaultNetworkRequestTimeout = 10min;
    return options;
  }

  Client& client() { return account.client(); }
  // One pass; only call it when the server has news, or it long-polls.
  void sync() { runUntilComplete(client().oneShotSync()); }

  // A room of alice's that the client holds after a sync, with all its
  // state in memory.
  std::shared_ptr<Room> ownRoom(const FakeRoomOptions& options = {}) {
    // The room is made on the server and reaches the client by a sync, as a real one would, so
    // both sides know it before the test begins.
    const auto created = hs.createRoom(alice, options);
    sync();
    auto room = client().getRoomById(created.id);
    // An exception and not ASSERT_TRUE, which returns without a value and so does not compile in a
    // function that returns one.
    if (!room) throw std::logic_error("The sync did not bring the room");
    runUntilComplete(room->postLoad());
    return room;
  }

  // Requests with this method whose decoded path is `path`.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) {
    // The matches are copied out, so a result does not grow when more requests are recorded; to
    // count again, call this again.
    std::vector<RecordedRequest> found;
    for (const auto& request : hs.scripted().requests()) {
      if (request.method == method && request.decodedPath() == path) found.push_back(request);
    }
    return found;
  }
  // The room id stands here as it is, which suits comparisons with decodedPath(). For failNext use
  // rawRoomPath, where the id is percent-encoded.
  static std::string roomPath(const std::string& roomId, const std::string& rest) {
    return "/_matrix/client/v3/rooms/" + roomId + "/" + rest;
  }
  static std::string rawRoomPath(const std::string& roomId, const std::string& rest) {
    return "/_matrix/client/v3/rooms/" + matrix::Uri::encodeComponent(roomId) + "/" + rest;
  }
  // Each write replaces alice's whole map of direct chats, so the body of the last one is the
  // complete list at that time.
  std::vector<RecordedRequest> directWrites() {
    return requests("PUT", "/_matrix/client/v3/user/" + alice.id + "/account_data/m.direct");
  }
  // The position of the first request to this method and decoded path.
  std::ptrdiff_t positionOf(const std::string& method, const std::string& path) {
    // A request that was not made gives the end position, which lies after each recorded one.
    const auto& all = hs.scripted().requests();
    return std::find_if(all.begin(), all.end(),
                        [&](const RecordedRequest& request) {
                          return request.method == method && request.decodedPath() == path;
                        }) -
           all.begin();
  }
  // Asks the database and not the list in memory. The two can differ: after a refused forget the
  // room is gone from the store but still in the list.
  bool storeHolds(const std::string& roomId) {
    const auto stored = runUntilComplete(client().roomStorage().getRoomList(client()));
    return std::any_of(stored.begin(), stored.end(),
                       [&](const auto& room) { return room->id == roomId; });
  }
  // The newest state event of the room as the server holds it.
  json serverState(const std::string& roomId, const std::string& type,
                   const std::string& stateKey = "") {
    const auto events = hs.timeline(FakeRoom{roomId});
    // Goes backwards, so the first match is the newest event. The "-" stands in for a missing
    // state key, so that an ordinary event does not match the empty state key.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if ((*it)["type"] == type && it->value("state_key", "-") == stateKey) return *it;
    }
    return nullptr;
  }

  // The fake clock comes first so that it is in place before the server and the client are made,
  // and goes after both. The server and the directory precede the account, whose client talks to
  // the one and keeps its database in the other.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs;
  TempDir dir;
  TestClient account{dir.file("account.sqlite"), options()};
  FakeUser alice;
  FakeUser bob;
};

// The cases run in order on one room and build on each other: bob is kicked, then banned, then
// unbanned. What they leave behind is checked after the loop, so a new or moved case may change
// those results too.
TEST_F(RoomActionsTest, EachActionSendsItsRequest) {
  const auto room = ownRoom();
  // The server refuses to kick someone who is no member, so bob has to join before the first case.
  hs.invite(FakeRoom{room->id}, alice, bob);
  hs.join(FakeRoom{room->id}, bob);
  sync();

  // The file name has a folder in front and the bytes begin with a GIF signature; the upload is
  // expected under the bare name "face.gif" and as image/gif.
  const auto image = std::make_shared<matrix::MatrixFile>(
      matrix::Bytes{'G', 'I', 'F', '8', '9', 'a'}, "pics/face.gif");
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* method;
    std::string path;  // under the room
    json body;
  };
  // State writes end in a slash because the state key is empty. The allowed rooms keep the
  // caller's order, "!b:x" before "!a:x", and an empty list sends no "allow" key at all. No avatar
  // file means an empty object, not a null address.
  const std::vector<Case> cases = {
      {"kick", [&] { runUntilComplete(room->kick(bob.id)); }, "POST", "kick",
       {{"user_id", bob.id}}},
      {"ban", [&] { runUntilComplete(room->ban(bob.id)); }, "POST", "ban", {{"user_id", bob.id}}},
      {"unban", [&] { runUntilComplete(room->unban(bob.id)); }, "POST", "unban",
       {{"user_id", bob.id}}},
      {"setName", [&] { runUntilComplete(room->setName("Tea \"room\"")); }, "PUT",
       "state/m.room.name/", {{"name", "Tea \"room\""}}},
      {"setDescription", [&] { runUntilComplete(room->setDescription("")); }, "PUT",
       "state/m.room.topic/", {{"topic", ""}}},
      {"setAvatar without a file", [&] { runUntilComplete(room->setAvatar(nullptr)); }, "PUT",
       "state/m.room.avatar/", json::object()},
      {"setJoinRules with rooms",
       [&] {
         runUntilComplete(room->setJoinRules(matrix::JoinRules::knockRestricted,
                                             std::vector<std::string>{"!b:x", "!a:x"}));
       },
       "PUT", "state/m.room.join_rules/",
       {{"join_rule", "knock_restricted"},
        {"allow",
         {{{"room_id", "!b:x"}, {"type", "m.room_membership"}},
          {{"room_id", "!a:x"}, {"type", "m.room_membership"}}}}}},
      {"setJoinRules with no rooms",
       [&] {
         runUntilComplete(
             room->setJoinRules(matrix::JoinRules::restricted, std::vector<std::string>{}));
       },
       "PUT", "state/m.room.join_rules/", {{"join_rule", "restricted"}}},
      {"setJoinRules public",
       [&] { runUntilComplete(room->setJoinRules(matrix::JoinRules::public_)); }, "PUT",
       "state/m.room.join_rules/", {{"join_rule", "public"}}},
      {"setGuestAccess",
       [&] { runUntilComplete(room->setGuestAccess(matrix::GuestAccess::canJoin)); }, "PUT",
       "state/m.room.guest_access/", {{"guest_access", "can_join"}}},
      {"setHistoryVisibility",
       [&] {
         runUntilComplete(room->setHistoryVisibility(matrix::HistoryVisibility::worldReadable));
       },
       "PUT", "state/m.room.history_visibility/", {{"history_visibility", "world_readable"}}},
      {"setPinnedEvents", [&] { runUntilComplete(room->setPinnedEvents({"$2", "$1"})); }, "PUT",
       "state/m.room.pinned_events/", {{"pinned", {"$2", "$1"}}}},
      {"enableEncryption", [&] { runUntilComplete(room->enableEncryption()); }, "PUT",
       "state/m.room.encryption/", {{"algorithm", "m.megolm.v1.aes-sha2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    // Looking at the last request also shows that the action sends nothing after its own write.
    const auto& sent = hs.scripted().lastRequest();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.decodedPath(), roomPath(room->id, c.path));
    EXPECT_EQ(sent.bodyJson(), c.body);
  }

  // The avatar file goes up under its name and type before the state points
  // at it.
  const auto eventId = runUntilComplete(room->setAvatar(image));
  const auto uploads = requests("POST", "/_matrix/media/v3/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].query("filename"), "face.gif");
  EXPECT_EQ(uploads[0].header("Content-Type"), "image/gif");
  EXPECT_EQ(uploads[0].body, image->bytes());
  // Looked up by the id that setAvatar returned, so the address is read from the event the server
  // has stored, not from the client.
  const auto avatar = hs.event(eventId);
  ASSERT_TRUE(avatar.is_object());
  const std::string url = avatar["content"]["url"];
  EXPECT_TRUE(url.starts_with("mxc://localhost/")) << url;

  // Nothing changed in memory until the server's events come by sync.
  EXPECT_EQ(room->name(), "");
  EXPECT_FALSE(room->encrypted());
  sync();
  EXPECT_EQ(room->name(), "Tea \"room\"");
  // Three join rules were sent one after the other; the last of them, public, is the one that
  // holds.
  EXPECT_EQ(room->joinRules(), matrix::JoinRules::public_);
  EXPECT_EQ(room->guestAccess(), matrix::GuestAccess::canJoin);
  EXPECT_EQ(room->historyVisibility(), matrix::HistoryVisibility::worldReadable);
  EXPECT_EQ(room->pinnedEventIds(), (std::vector<std::string>{"$2", "$1"}));
  EXPECT_TRUE(room->encrypted());
  // An unban does not bring bob back into the room: it turns his ban into a "leave".
  EXPECT_EQ(serverState(room->id, "m.room.member", bob.id)["content"]["membership"], "leave");
}

// The calls on a member take no user id and no room, since the member object knows both. They have
// to send what the room's own kick, ban and unban send for that id.
TEST_F(RoomActionsTest, AMembersActionsAreItsRoomsOnThatMember) {
  const auto room = ownRoom();
  hs.invite(FakeRoom{room->id}, alice, bob);
  hs.join(FakeRoom{room->id}, bob);
  sync();
  const auto member = room->unsafeGetUserFromMemoryOrFallback(bob.id);

  runUntilComplete(member.kick());
  EXPECT_EQ(hs.scripted().lastRequest().decodedPath(), roomPath(room->id, "kick"));
  runUntilComplete(member.ban());
  EXPECT_EQ(hs.scripted().lastRequest().decodedPath(), roomPath(room->id, "ban"));
  runUntilComplete(member.unban());
  EXPECT_EQ(hs.scripted().lastRequest().bodyJson(), json({{"user_id", bob.id}}));
  const auto eventId = runUntilComplete(member.setPower(50));
  EXPECT_EQ(hs.event(eventId)["content"]["users"][bob.id], 50);

  // A member outliving its room sends nothing.
  const auto orphan = matrix::User(bob.id, std::make_shared<Room>("!gone:localhost", client()));
  // The only shared pointer to the orphan's room was a temporary and is gone by now. The member
  // cannot find its room, so kick() has to fail before it makes a request, which the unchanged
  // count shows.
  const auto before = hs.scripted().requests().size();
  EXPECT_THROW(runUntilComplete(orphan.kick()), std::logic_error);
  EXPECT_EQ(hs.scripted().requests().size(), before);
}

// Refusals come from two places. The client's own checks stop an action before the request that
// would change something; the server's refusal arrives as a MatrixException with the server's
// error code.
TEST_F(RoomActionsTest, RefusalsReachTheCallerAndEncryptionIsEnabledOnce) {
  const auto room = ownRoom({.encrypted = true});
  // Taken after ownRoom has made its requests, so the comparison below is about enableEncryption
  // alone.
  const auto before = hs.scripted().requests().size();
  try {
    runUntilComplete(room->enableEncryption());
    ADD_FAILURE() << "enabled twice";
  } catch (const matrix::BareTextError& e) {
    EXPECT_STREQ(e.what(), "Encryption is already enabled!");
  }
  EXPECT_EQ(hs.scripted().requests().size(), before) << "nothing was sent";

  // An avatar over the server's upload limit is never uploaded.
  hs.on("GET", "/_matrix/client/v1/media/config").reply(200, {{"m.upload.size", 5}});
  // The limit is 5 bytes and the file has 6. The limit comes from the server's media
  // configuration, and the check happens before the upload.
  EXPECT_THROW(runUntilComplete(room->setAvatar(std::make_shared<matrix::MatrixFile>(
                   matrix::Bytes{'G', 'I', 'F', '8', '9', 'a'}, "face.gif"))),
               matrix::FileTooBigMatrixException);
  EXPECT_TRUE(requests("POST", "/_matrix/media/v3/upload").empty());

  // Bob is no member: the server refuses, the action fails with its error.
  try {
    runUntilComplete(room->kick(bob.id));
    ADD_FAILURE() << "kicked a non-member";
  } catch (const MatrixException& e) {
    EXPECT_EQ(e.error(), matrix::MatrixError::M_FORBIDDEN);
  }
}

// A power level event replaces the one before it as a whole, so setPower has to send back the
// other keys as it found them and change bob's entry only. A "users" value that is no map cannot
// be kept and gives way to a new map.
TEST_F(RoomActionsTest, SetPowerRewritesTheWholeContentAndRepairsUsers) {
  const auto room = ownRoom();
  const auto serverLevels = serverState(room->id, "m.room.power_levels")["content"];

  struct Case {
    const char* name;
    json users;  // null: no "users" key
    json expectedUsers;
    // A missing "users" key gets its map without a word in the log; only a value of the wrong type
    // is reported.
    bool repairLogged;
  };
  const std::vector<Case> cases = {
      {"a map keeps the others", {{alice.id, 100}, {"@carol:x", 10}},
       {{alice.id, 100}, {"@carol:x", 10}, {bob.id, 42}}, false},
      {"a list is replaced", json::array({alice.id}), {{bob.id, 42}}, true},
      {"a text is replaced", "everyone", {{bob.id, 42}}, true},
      {"a missing map is made", nullptr, {{bob.id, 42}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = serverLevels;
    content["users_default"] = 100;  // alice may still write it when "users" is broken
    if (c.users.is_null()) {
      content.erase("users");
    } else {
      content["users"] = c.users;
    }
    // The prepared content goes through the server and a sync, so both sides hold it before
    // setPower builds on it.
    hs.sendState(FakeRoom{room->id}, alice, "m.room.power_levels", "", content);
    sync();

    LogCapture logs;
    const auto eventId = runUntilComplete(room->setPower(bob.id, 42));
    // Apart from "users", the stored content must equal the one prepared above. With a map, bob's
    // 42 joins the 100 and the 10 already there; with a list or a text it is the only entry.
    auto expected = content;
    expected["users"] = c.expectedUsers;
    EXPECT_EQ(hs.event(eventId)["content"], expected);
    const auto verbose = logs.titles(matrix::Level::verbose);
    // type_name() gives the JSON kind of the value that was found, such as array or string, and
    // the log line has to quote it.
    const auto repaired = std::string("Repairing Power Level \"users\" has the wrong type \"") +
                          c.users.type_name() + "\"";
    EXPECT_EQ(std::count(verbose.begin(), verbose.end(), repaired), c.repairLogged ? 1 : 0);
  }
}

// In all five cases leave() throws the server's error; what differs is the room afterwards. When
// the server does not know the room, or answers with a code nobody has heard of, the client logs a
// warning and deletes the room itself. After a refusal or a rate limit the room must stay.
TEST_F(RoomActionsTest, LeaveFallsBackToALocalLeaveOnlyWhenTheServerDoesNotKnowTheRoom) {
  struct Case {
    const char* errcode;
    int status;
    bool leftLocally;
  };
  const std::vector<Case> cases = {
      {"M_NOT_FOUND", 404, true},
      {"M_UNKNOWN", 400, true},
      {"ORG_EXAMPLE_UNHEARD_OF", 400, true},
      {"M_FORBIDDEN", 403, false},
      {"M_LIMIT_EXCEEDED", 429, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errcode);
    // A new room for each case, because a local leave takes the room away from the client.
    const auto room = ownRoom();
    hs.failNext("POST", rawRoomPath(room->id, "leave"),
                StatefulHomeserver::error(c.status, c.errcode, "No"));
    LogCapture logs;
    try {
      runUntilComplete(room->leave());
      ADD_FAILURE() << "left";
    } catch (const MatrixException& e) {
      EXPECT_EQ(e.errcode(), c.errcode);
    }
    const auto warnings = logs.titles(matrix::Level::warning);
    const bool warned =
        std::count(warnings.begin(), warnings.end(),
                   "Unable to leave room. Deleting manually from database...") == 1;
    EXPECT_EQ(warned, c.leftLocally);
    // The list in memory and the store must agree: both lose the room in a local leave, and both
    // keep it otherwise.
    EXPECT_EQ(client().getRoomById(room->id) == nullptr, c.leftLocally);
    EXPECT_EQ(storeHolds(room->id), !c.leftLocally);
    if (!c.leftLocally) EXPECT_EQ(room->membership, Membership::join);
  }
}

// With true as the argument, leave and join end only when a sync has brought the result, not when
// the server answers. Each half first shows the operation still open after its request was made,
// and then lets one pass finish it.
TEST_F(RoomActionsTest, LeaveAndJoinWaitForTheirSync) {
  const auto room = ownRoom();
  auto leaving = room->leave(true);
  runUntil([&] { return !requests("POST", roomPath(room->id, "leave")).empty(); });
  // Lets the server's answer be handled. Without this, isDone() could be false simply because the
  // answer was still on its way.
  pumpEventQueue();
  EXPECT_FALSE(leaving.isDone());
  // Held in a variable, because the leave is waited for while this pass runs. The pass itself is
  // completed afterwards, before the next one is started.
  auto pass = client().oneShotSync();
  runUntilComplete(leaving);
  EXPECT_EQ(client().getRoomById(room->id), nullptr);
  runUntilComplete(pass);

  // A public room of bob's, not held by the client before the join.
  const auto open = hs.createRoom(bob, {.isPublic = true});
  const auto target = std::make_shared<Room>(open.id, client());
  auto joining = target->join(true);
  runUntil([&] { return !requests("POST", roomPath(open.id, "join")).empty(); });
  pumpEventQueue();
  EXPECT_FALSE(joining.isDone());
  auto next = client().oneShotSync();
  runUntilComplete(joining);
  ASSERT_TRUE(client().getRoomById(open.id));
  EXPECT_EQ(client().getRoomById(open.id)->membership, Membership::join);
  EXPECT_TRUE(directWrites().empty()) << "no partner, no direct chat";
  runUntilComplete(next);
}

// For an invitation to a direct chat, join() first adds the room to the direct chats and then
// sends the join. If the join fails, a second write takes the room out again. So success means one
// write and failure two, and after an unheard-of error code the invitation is rejected as well.
TEST_F(RoomActionsTest, JoinOfADirectInviteWritesTheDirectChatFirstAndRollsItBack) {
  struct Case {
    const char* errcode;  // null: the join succeeds
    bool invitationRejected;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {"M_FORBIDDEN", false},
      {"ORG_EXAMPLE_UNHEARD_OF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errcode ? c.errcode : "success");
    const auto direct = hs.createRoom(bob, {.isDirect = true, .invite = {alice.id}});
    sync();
    const auto room = client().getRoomById(direct.id);
    ASSERT_TRUE(room);
    ASSERT_EQ(room->membership, Membership::invite);
    ASSERT_EQ(room->directChatMatrixID(), bob.id);
    // Recorded requests pile up over the cases, so this count is the index of the first write that
    // belongs to the present one.
    const auto writesBefore = directWrites().size();
    if (c.errcode) {
      hs.failNext("POST", rawRoomPath(direct.id, "join"),
                  StatefulHomeserver::error(403, c.errcode, "No"));
    }

    auto joining = room->join();
    if (c.errcode) {
      EXPECT_THROW(runUntilComplete(joining), MatrixException);
    } else {
      runUntilComplete(joining);
    }

    const auto writes = directWrites();
    ASSERT_EQ(writes.size(), writesBefore + (c.errcode ? 2 : 1));
    const auto added = writes[writesBefore].bodyJson();
    ASSERT_TRUE(added.contains(bob.id));
    // Counts this room alone, since bob's list may also hold the room that was joined in an
    // earlier case.
    EXPECT_EQ(std::count(added[bob.id].begin(), added[bob.id].end(), direct.id), 1);
    EXPECT_LT(positionOf("PUT", writes[writesBefore].decodedPath()),
              positionOf("POST", roomPath(direct.id, "join")))
        << "m.direct is written before the join";
    if (c.errcode) {
      const auto removed = writes.back().bodyJson();
      // Looks at the list of each user and not just bob's. It also holds when bob's entry has been
      // dropped altogether.
      for (const auto& [user, rooms] : removed.items()) {
        EXPECT_EQ(std::count(rooms.begin(), rooms.end(), direct.id), 0) << user;
      }
    }
    // Rejecting an invitation is a leave request. It is expected for the unheard-of code but not
    // for M_FORBIDDEN, where the invitation stands.
    EXPECT_EQ(requests("POST", roomPath(direct.id, "leave")).size(),
              c.invitationRejected ? 1u : 0u);
    sync();
    // What the client holds after the next sync: the server's view.
    const auto chats = client().directChats();
    // contains() has to come first because at() throws for a missing key, and bob may have no
    // entry once the room is taken out.
    const auto listed = chats.contains(bob.id) &&
                        std::count(chats.at(bob.id).begin(), chats.at(bob.id).end(), direct.id);
    EXPECT_EQ(listed, !c.errcode);
  }
}

// invite() can end in three ways: at once for someone already joined or invited, with the server's
// answer in a plain room, or with the sync of the member event in an encrypted one. That last wait
// is limited to sixty seconds.
TEST_F(RoomActionsTest, InviteSkipsMembersAndWaitsForTheMemberEventInEncryptedRooms) {
  // Already joined or invited: nothing is sent.
  const auto shared = ownRoom({.invite = {bob.id}});
  // Bob is invited already, through the options the room was made with. After he has joined, the
  // same call must still send nothing.
  runUntilComplete(shared->invite(bob.id));
  hs.join(FakeRoom{shared->id}, bob);
  sync();
  runUntilComplete(shared->invite(bob.id));
  EXPECT_TRUE(requests("POST", roomPath(shared->id, "invite")).empty());

  // A plain room: done when the server answers.
  const auto plain = ownRoom();
  runUntilComplete(plain->invite(bob.id));
  const auto sent = requests("POST", roomPath(plain->id, "invite"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bodyJson(), json({{"user_id", bob.id}}));

  // An encrypted room: done only once sync shows bob's member event.
  const auto secret = ownRoom({.encrypted = true});
  auto inviting = secret->invite(bob.id);
  runUntil([&] { return !requests("POST", roomPath(secret->id, "invite")).empty(); });
  pumpEventQueue();
  EXPECT_FALSE(inviting.isDone());
  // The server has recorded the invite by now, so this pass has news and does not long-poll.
  sync();
  runUntilComplete(inviting);
  EXPECT_EQ(secret->getState("m.room.member", bob.id)->content["membership"], "invite");

  // No sync shows the member: the wait ends with a clear error.
  const auto carol = hs.addUser("@carol:localhost", "password");
  auto unseen = secret->invite(carol.id);
  // Two, because bob's invitation to the same room was the first.
  runUntil([&] { return requests("POST", roomPath(secret->id, "invite")).size() == 2; });
  pumpEventQueue();
  // 59 seconds must leave the wait open and the sixtieth must end it, which fixes the limit from
  // both sides. The event queue is pumped before this so that the answer has been handled and the
  // wait has begun when the clock moves.
  clock.advance(std::chrono::seconds(59));
  pumpEventQueue();
  EXPECT_FALSE(unseen.isDone());
  clock.advance(std::chrono::seconds(1));
  try {
    runUntilComplete(unseen);
    ADD_FAILURE() << "waited on";
  } catch (const matrix::Exception& e) {
    EXPECT_STREQ(e.what(), "The invite was sent, but sync did not show the new member in time");
  }
}

// The order shows when the server refuses: the store has lost the room by then, but the list in
// memory still has it. A second call has to work from that half-done state.
TEST_F(RoomActionsTest, ForgetLeavesTheStoreFirstThenTheServerThenTheList) {
  const auto room = ownRoom();
  ASSERT_TRUE(storeHolds(room->id));
  // Still joined: the server refuses after the store has forgotten.
  EXPECT_THROW(runUntilComplete(room->forget()), MatrixException);
  EXPECT_FALSE(storeHolds(room->id));
  EXPECT_EQ(client().getRoomById(room->id), room);

  // Alice leaves on the server only. No sync follows, so the client has not heard of it when
  // forget() is called again.
  hs.leave(FakeRoom{room->id}, alice);
  runUntilComplete(room->forget());
  EXPECT_EQ(client().getRoomById(room->id), nullptr);
  // One request from the refused call and one from the call that went through.
  EXPECT_EQ(requests("POST", roomPath(room->id, "forget")).size(), 2u);
}

// Each case puts at most one state event straight into a new room and asks all four readers, so no
// server is needed. A value that is unknown or of the wrong kind reads like a missing event.
TEST(RoomSettingsTest, ReadersTakeWhatTheStateSays) {
  TempDir dir;
  TestClient account(dir.file("a.sqlite"));
  struct Case {
    const char* name;
    const char* type;
    json content;  // null: no such state event
    std::optional<matrix::JoinRules> joinRules;
    matrix::GuestAccess guestAccess;
    std::optional<matrix::HistoryVisibility> historyVisibility;
    std::vector<std::string> pinned;
  };
  using matrix::GuestAccess;
  using matrix::HistoryVisibility;
  using matrix::JoinRules;
  // Guest access falls back to forbidden, where the join rule and the visibility give nullopt.
  // Values are matched by their spelling in the event: "knock_restricted" is read and
  // "knockRestricted" is not. In the pinned list a number becomes text and keeps its place, so 5
  // turns into "5".
  const std::vector<Case> cases = {
      {"nothing", nullptr, nullptr, std::nullopt, GuestAccess::forbidden, std::nullopt, {}},
      {"knock_restricted", "m.room.join_rules", {{"join_rule", "knock_restricted"}},
       JoinRules::knockRestricted, GuestAccess::forbidden, std::nullopt, {}},
      {"unknown join rule", "m.room.join_rules", {{"join_rule", "knockRestricted"}},
       std::nullopt, GuestAccess::forbidden, std::nullopt, {}},
      {"join rule no text", "m.room.join_rules", {{"join_rule", 1}}, std::nullopt,
       GuestAccess::forbidden, std::nullopt, {}},
      {"can_join", "m.room.guest_access", {{"guest_access", "can_join"}}, std::nullopt,
       GuestAccess::canJoin, std::nullopt, {}},
      {"unknown guest access", "m.room.guest_access", {{"guest_access", "anyone"}},
       std::nullopt, GuestAccess::forbidden, std::nullopt, {}},
      {"world_readable", "m.room.history_visibility", {{"history_visibility", "world_readable"}},
       std::nullopt, GuestAccess::forbidden, HistoryVisibility::worldReadable, {}},
      {"unknown visibility", "m.room.history_visibility", {{"history_visibility", "public"}},
       std::nullopt, GuestAccess::forbidden, std::nullopt, {}},
      {"pinned with a number", "m.room.pinned_events", {{"pinned", {"$a", 5, "$b"}}},
       std::nullopt, GuestAccess::forbidden, std::nullopt, {"$a", "5", "$b"}},
      {"pinned no list", "m.room.pinned_events", {{"pinned", "$a"}}, std::nullopt,
       GuestAccess::forbidden, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = std::make_shared<Room>("!r:x", account.client());
    if (c.type) {
      // These settings are stored under the empty state key, the same one that ends the request
      // paths in a slash. The type serves as a C string here, so the first case, where it is null,
      // must skip this.
      room->setState(std::make_shared<matrix::Event>(c.content, c.type, "$s", "@a:x",
                                                     matrix::timestampFromMilliseconds(1), room,
                                                     matrix::Event::Fields{.stateKey = ""}));
    }
    // All four are read each time, so an event of one type must leave the other readers at their
    // fallbacks.
    EXPECT_EQ(room->joinRules(), c.joinRules);
    EXPECT_EQ(room->guestAccess(), c.guestAccess);
    EXPECT_EQ(room->historyVisibility(), c.historyVisibility);
    EXPECT_EQ(room->pinnedEventIds(), c.pinned);
  }
}

}  // namespace
}  // namespace tandrel::testing
