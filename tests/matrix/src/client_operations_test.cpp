// The account, room and profile operations of the client against the
// stateful homeserver, with time on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/database/sqlite_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_account.hpp"
#include "tests/support/store_test_support.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::CachedProfileInformation;
using matrix::Client;
using matrix::Membership;
using nlohmann::json;

// Upload size in bytes that the fake server is set up with. It is this small so that a test can
// build a file of exactly 16 bytes, which must pass, and one of 17, which must be refused.
constexpr std::int64_t kUploadLimit = 16;
// Cache limit in bytes given to the database in signIn(). It lies below the upload limit on
// purpose: a 16-byte file is accepted by the server and yet is too big to be cached, while one of
// exactly 8 bytes still is. The PNG test data needs it to be at least 8.
constexpr std::int64_t kCachedFileLimit = 8;

StatefulHomeserver::Options serverOptions() {
  StatefulHomeserver::Options options;
  options.maxUploadSize = kUploadLimit;
  return options;
}

class ClientOperationsTest : public ::testing::Test {
 protected:
  ClientOperationsTest() {
    alice = hs.addUser("@alice:localhost", "wonderland");
    bob = hs.addUser("@bob:localhost", "builder");
  }
  ~ClientOperationsTest() override {
    // The listeners capture vectors that live in the test body, and those are gone by the time
    // this destructor runs. Ending the subscriptions before dispose() keeps a late event from
    // being written into them.
    subscriptions.clear();
    // The client is disposed while the server, the clock and the database are still alive, since
    // its background loop may have work under way on them. A test that ends before signIn() has no
    // client to dispose.
    if (client) runUntilComplete(client->dispose());
    client.reset();
    // Timers still pending (the retry delay, a held long-poll) fire and
    // settle before the clock that holds them goes.
    clock.advance(1h);
    pumpEventQueue();
  }

  // Alice signed in, after the first sync; the loop goes on in the background.
  void signIn() {
    std::filesystem::create_directories(dir.path() / "files");
    sqlite = matrix::SqliteDatabase::open(dir.file("account.sqlite"));
    auto store = runUntilComplete(
        matrix::MatrixSdkDatabase::init("account", sqlite, dir.path() / "files", kCachedFileLimit));
    matrix::ClientOptions options;
    options.httpClient = std::make_shared<matrix::SoupHttpClient>();
    // Far longer than any time the tests wait for, so that a shorter limit seen in a test, such as
    // the 30 s of a profile read, must come from the operation itself and not from this default.
    options.defaultNetworkRequestTimeout = 10min;
    client = std::make_shared<Client>("test", store, std::move(options));
    client->homeserver = hs.homeserver();
    // The session is made directly on the server and handed to init() as token, user and device,
    // so no password login has to run through the client first.
    const auto session = hs.signIn(alice);
    Client::InitArguments arguments;
    arguments.newToken = session.accessToken;
    arguments.newUserID = session.userId;
    arguments.newDeviceID = session.deviceId;
    runUntilComplete(client->init(std::move(arguments)));
  }

  // Requests by method and decoded path.
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) {
    // Copies in recording order, so callers may take back() as the newest request, and the result
    // stays as it was when more requests follow. back() needs at least one match.
    std::vector<RecordedRequest> found;
    for (const auto& request : hs.scripted().requests()) {
      if (request.method == method && request.decodedPath() == path) found.push_back(request);
    }
    return found;
  }
  std::size_t fullSyncs() {
    std::size_t count = 0;
    for (const auto& request : requestsTo("GET", "/_matrix/client/v3/sync")) {
      // A sync without "since" asks for the whole state. signIn() may already have caused one, so
      // tests compare with a count taken earlier instead of expecting a fixed number.
      if (!request.query("since")) ++count;
    }
    return count;
  }

  // The newest membership of the user in the room, as the server has it.
  std::string membershipOnServer(const FakeRoom& room, const FakeUser& user) {
    // The last matching event wins: an invite followed by a join gives "join". A user without any
    // member event in the room gives the empty string.
    std::string membership;
    for (const auto& event : hs.timeline(room)) {
      if (event["type"] == "m.room.member" && event["state_key"] == user.id) {
        membership = event["content"]["membership"];
      }
    }
    return membership;
  }

  // A direct chat of Alice with Bob that both joined, listed in "m.direct".
  FakeRoom joinedDirectChat() {
    // Bob has to be invited before he can join. The account data maps a user id to a list of room
    // ids, here one entry for Bob with this one room. Both callers run this before signIn(), so
    // the client learns of it by its first sync.
    auto room = hs.createRoom(alice, {.isDirect = true, .invite = {bob.id}});
    hs.join(room, bob);
    hs.setAccountData(alice, "m.direct", {{bob.id, {room.id}}});
    return room;
  }

  // Members are built in this order and destroyed in reverse. The clock comes first so that it is
  // in place before the server and the client and outlives them both; the temporary directory
  // likewise outlives the database opened inside it.
  async::ScopedFakeClock fakeClock;
  async::FakeClock& clock = *fakeClock;
  StatefulHomeserver hs{serverOptions()};
  FakeAccountEndpoints account{hs};
  TempDir dir;
  std::shared_ptr<matrix::SqliteDatabase> sqlite;
  std::shared_ptr<Client> client;
  std::vector<async::StreamSubscription> subscriptions;
  FakeUser alice;
  FakeUser bob;
};

// --- transaction ids and lookups ----------------------------------------------

TEST_F(ClientOperationsTest, TransactionIdsCountFromOneWithinTheSameMillisecond) {
  signIn();
  // The fake clock does not move between the two calls, so both ids carry the same time and the
  // counter alone keeps them apart. The leading "test" is the client name given in signIn().
  const auto now = std::to_string(clock.now().time_since_epoch().count());
  EXPECT_EQ(client->generateUniqueTransactionId(), "test-1-" + now);
  EXPECT_EQ(client->generateUniqueTransactionId(), "test-2-" + now);
}

// Two of the three rooms have no usable alias: one has no alias state, the other holds the number
// 7 where text belongs. If the lookup read either as an empty string, searching for "" would find
// that room.
TEST_F(ClientOperationsTest, RoomByAliasNeverMatchesTheEmptyAlias) {
  auto tea = hs.createRoom(alice, {.name = "Tea"});
  hs.sendState(tea, alice, "m.room.canonical_alias", "", {{"alias", "#tea:localhost"}});
  hs.createRoom(alice, {.name = "No alias"});
  auto odd = hs.createRoom(alice, {.name = "Alias no text"});
  hs.sendState(odd, alice, "m.room.canonical_alias", "", {{"alias", 7}});
  signIn();
  // Without all three rooms loaded, the lookups that expect nothing would pass for the wrong
  // reason.
  ASSERT_EQ(client->rooms.size(), 3u);

  ASSERT_TRUE(client->getRoomByAlias("#tea:localhost"));
  EXPECT_EQ(client->getRoomByAlias("#tea:localhost")->id, tea.id);
  EXPECT_FALSE(client->getRoomByAlias("#coffee:localhost"));
  EXPECT_FALSE(client->getRoomByAlias(""));
}

// The rooms are put straight into the client's list instead of coming from the server, which gives
// full control over membership and time of the last event. The first half looks rooms up through
// "m.direct", the second through the member state of invites.
TEST_F(ClientOperationsTest, DirectChatLookupPrefersTheNewestJoinedRoomThenADirectInvite) {
  signIn();
  const auto room = [&](const std::string& id, Membership membership,
                        std::optional<std::int64_t> lastEventTime) {
    auto made = std::make_shared<matrix::Room>(id, *client);
    made->updateInfo([&](matrix::RoomInfo& info) {
      info.membership = membership;
      if (lastEventTime) {
        // The event id is built from the room id by swapping its first character: "!new:localhost"
        // gives "$new:localhost". A room without a time gets no last event at all, which the
        // lookup has to cope with.
        info.lastEvent = matrix::Event(json::object(), "m.room.message", "$" + id.substr(1), bob.id,
                                       matrix::timestampFromMilliseconds(*lastEventTime), made);
      }
    });
    client->rooms.push_back(made);
    return made;
  };
  // The left room has the latest event of all, 900 against 500, so a lookup that went by time
  // before checking membership would pick it.
  room("!left:localhost", Membership::leave, 900);
  room("!quiet:localhost", Membership::join, std::nullopt);
  room("!old:localhost", Membership::join, 100);
  room("!new:localhost", Membership::join, 500);
  // Same time as "!new:localhost" and listed after it. The expected result shows that on equal
  // times the earlier room is kept.
  room("!tie:localhost", Membership::join, 500);
  const auto setDirect = [&](json content) {
    client->accountData.insert_or_assign("m.direct", matrix::BasicEvent("m.direct", content));
  };

  // The first id belongs to no room in the list and has to be skipped. Of the joined rooms, quiet
  // has no time, old has 100, and new and tie share 500, so new is the answer.
  setDirect({{bob.id,
              {"!unknown:localhost", "!left:localhost", "!quiet:localhost", "!old:localhost",
               "!new:localhost", "!tie:localhost"}}});
  EXPECT_EQ(client->getDirectChatFromUserId(bob.id), "!new:localhost");
  // A joined room without any event still counts as a direct chat when nothing better is listed.
  setDirect({{bob.id, {"!left:localhost", "!quiet:localhost"}}});
  EXPECT_EQ(client->getDirectChatFromUserId(bob.id), "!quiet:localhost");

  // Nothing joined: an invite from the user marked as direct.
  setDirect({{bob.id, {"!left:localhost"}}});
  EXPECT_EQ(client->getDirectChatFromUserId(bob.id), std::nullopt);
  const auto invite = [&](const std::string& id, const FakeUser& from, json content) {
    auto made = room(id, Membership::invite, std::nullopt);
    // The sender of the member event is the one who invites and the state key is Alice, the one
    // invited. The lookup has to tell Bob's invites from Carol's by that sender.
    made->setState(
        std::make_shared<matrix::StrippedStateEvent>("m.room.member", content, from.id, alice.id));
  };
  invite("!plain:localhost", bob, {{"membership", "invite"}});
  // The first invite lacks the direct mark and this one comes from somebody else. Each fails one
  // of the two conditions, so just the third, from Bob and marked as direct, may be returned.
  invite("!other:localhost", FakeUser{"@carol:localhost"},
         {{"membership", "invite"}, {"is_direct", true}});
  invite("!direct:localhost", bob, {{"membership", "invite"}, {"is_direct", true}});
  EXPECT_EQ(client->getDirectChatFromUserId(bob.id), "!direct:localhost");
}

// --- direct and group chats ---------------------------------------------------

TEST_F(ClientOperationsTest, StartDirectChatReusesTheJoinedDirectChat) {
  const auto room = joinedDirectChat();
  signIn();
  EXPECT_EQ(runUntilComplete(client->startDirectChat(bob.id)), room.id);
  // The chat was set up on the server side, so a creation request here could come from nothing but
  // startDirectChat().
  EXPECT_TRUE(requestsTo("POST", "/_matrix/client/v3/createRoom").empty());
}

// At first Bob has no entry in "m.direct", so the call has to find the chat by the invite marked
// as direct and join it. The second call takes the other path, through the list the first one
// wrote.
TEST_F(ClientOperationsTest, StartDirectChatJoinsTheDirectInviteInsteadOfCreatingOne) {
  const auto room = hs.createRoom(bob, {.isDirect = true, .invite = {alice.id}});
  signIn();
  // Were the invite not there yet, the call would have no room to join and the test would check a
  // different path.
  ASSERT_EQ(client->getRoomById(room.id)->membership, Membership::invite);

  EXPECT_EQ(runUntilComplete(client->startDirectChat(bob.id)), room.id);
  EXPECT_EQ(membershipOnServer(room, alice), "join");
  EXPECT_EQ(client->getRoomById(room.id)->membership, Membership::join) << "waited for sync";
  // Listed in "m.direct", the joined room is the direct chat from now on.
  runUntil([&] { return client->directChats()[bob.id] == std::vector{room.id}; });
  EXPECT_EQ(runUntilComplete(client->startDirectChat(bob.id)), room.id);
  EXPECT_TRUE(requestsTo("POST", "/_matrix/client/v3/createRoom").empty());
}

// Each case sends one creation request and checks its body, then the effect on the server, then
// that the room turns up in the direct chats.
TEST_F(ClientOperationsTest, StartDirectChatCreatesAnInvitingRoomAndListsItAsDirect) {
  struct Case {
    std::optional<bool> enableEncryption;
    std::size_t encryptionStates;
  };
  // No encryption here yet, so without a choice the chat is not encrypted.
  const std::vector<Case> cases = {{true, 1}, {false, 0}, {std::nullopt, 0}};
  signIn();
  for (const auto& [enableEncryption, encryptionStates] : cases) {
    SCOPED_TRACE(enableEncryption ? (*enableEncryption ? "on" : "off") : "default");
    // Skipping existing chats is needed from the second case on: the room made by the first is
    // joined and listed by then and would be reused instead of a new one being created.
    const auto roomId = runUntilComplete(client->startDirectChat(
        bob.id, {.enableEncryption = enableEncryption, .skipExistingChat = true}));
    EXPECT_EQ(client->getRoomById(roomId)->membership, Membership::join) << "waited for sync";

    const auto body = requestsTo("POST", "/_matrix/client/v3/createRoom").back().bodyJson();
    EXPECT_EQ(body["preset"], "trusted_private_chat");
    EXPECT_EQ(body["invite"], json::array({bob.id}));
    EXPECT_EQ(body["is_direct"], true);
    // The key may be missing when there is nothing to send, which counts as zero states here.
    const auto states = body.value("initial_state", json::array());
    EXPECT_EQ(states.size(), encryptionStates);
    // Together with the size check above, this shows that the encryption state is the sole one
    // sent: size 1 and one match when on, 0 and 0 when off.
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const json& state) {
                              return state["type"] == "m.room.encryption" &&
                                     state["content"] ==
                                         json{{"algorithm", "m.megolm.v1.aes-sha2"}};
                            }),
              static_cast<std::ptrdiff_t>(encryptionStates));
    EXPECT_EQ(membershipOnServer(FakeRoom{roomId}, bob), "invite");
    // The direct chat list reaches the client by a later sync, hence the wait. It can also hold
    // rooms of earlier cases, so the new id is searched for instead of comparing the whole list.
    runUntil([&] {
      const auto chats = client->directChats();
      const auto found = chats.find(bob.id);
      return found != chats.end() &&
             std::find(found->second.begin(), found->second.end(), roomId) != found->second.end();
    });
  }
}

TEST_F(ClientOperationsTest, CreateGroupChatEncryptsOnlyWhenAskedAndAddsOneEncryptionState) {
  // An algorithm the client would not choose by itself. Seeing it come through unchanged shows
  // that the caller's state is neither replaced nor joined by a second one.
  const json ownEncryption = {{"type", "m.room.encryption"},
                              {"content", {{"algorithm", "custom"}}}};
  const json topic = {{"type", "m.room.topic"}, {"content", {{"topic", "t"}}}};
  struct Case {
    std::string name;
    matrix::Client::CreateGroupChatOptions options;
    json initialState;  // null: none sent
  };
  // In the third case the encryption state is added after the caller's topic, so the order of the
  // array matters. In the last, encryption is asked for but the caller already brings such a
  // state, and the array stays at one entry.
  const std::vector<Case> cases = {
      {"public default", {.preset = matrix::CreateRoomPreset::publicChat}, nullptr},
      {"private default", {}, nullptr},
      {"asked on",
       {.enableEncryption = true,
        .initialState = std::vector<matrix::StateEvent>{{topic["content"], "m.room.topic"}}},
       json::array({topic,
                    {{"type", "m.room.encryption"},
                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}})},
      {"own encryption kept",
       {.enableEncryption = true,
        .initialState =
            std::vector<matrix::StateEvent>{{ownEncryption["content"], "m.room.encryption"}}},
       json::array({ownEncryption})},
  };
  signIn();
  for (const auto& [name, options, initialState] : cases) {
    SCOPED_TRACE(name);
    auto withVisibility = options;
    withVisibility.visibility = matrix::Visibility::private_;
    const auto roomId = runUntilComplete(client->createGroupChat("Book club", withVisibility));
    EXPECT_TRUE(client->getRoomById(roomId)) << "waited for sync";
    const auto body = requestsTo("POST", "/_matrix/client/v3/createRoom").back().bodyJson();
    // A missing key reads as null, which is what the first two cases expect. An empty array in the
    // request would therefore fail here.
    EXPECT_EQ(body.value("initial_state", json()), initialState);
    EXPECT_EQ(body["name"], "Book club");
    EXPECT_EQ(body["visibility"], "private");
    // Options that were not set are left out of the body altogether, not sent as null or as empty
    // values.
    EXPECT_FALSE(body.contains("invite"));
    EXPECT_FALSE(body.contains("creation_content"));
  }
}

// --- the ignore list and clearing the cache -----------------------------------

TEST_F(ClientOperationsTest, IgnoringLeavesTheUsersRoomsAndResyncsWithoutThem) {
  // The three rooms cover an open invite from Bob, a joined direct chat with him and a room he has
  // nothing to do with. The first two must be left and the third must survive.
  const auto invite = hs.createRoom(bob, {.name = "From Bob", .invite = {alice.id}});
  const auto direct = joinedDirectChat();
  const auto own = hs.createRoom(alice, {.name = "Own"});
  signIn();
  ASSERT_EQ(client->rooms.size(), 3u);
  std::vector<bool> cleared;
  subscriptions.push_back(client->cacheClearedStream.stream().listen(
      [&](const bool& value) { cleared.push_back(value); }));
  // Taken after the first sync, so that the comparison at the end counts just the sync caused by
  // ignoring.
  const auto fullSyncsBefore = fullSyncs();

  runUntilComplete(client->ignoreUser(bob.id));
  EXPECT_EQ(membershipOnServer(invite, alice), "leave");
  EXPECT_EQ(membershipOnServer(direct, alice), "leave");
  EXPECT_EQ(membershipOnServer(own, alice), "join");
  EXPECT_EQ(cleared, std::vector<bool>{true});
  EXPECT_TRUE(client->rooms.empty());
  // Without a stored position the next sync goes out without "since", and that is how the rooms
  // are rebuilt from the server's present state.
  EXPECT_FALSE(client->prevBatch);
  // The stored rooms must be gone as well as those in memory, or they could come back when the
  // database is next read.
  EXPECT_TRUE(runUntilComplete(client->roomStorage().getRoomList(*client)).empty());

  // The restarted loop waits out the aborted pass's 3 s, then starts afresh.
  clock.advance(3s);
  // Both the remaining room and the ignore list reach the client through the new sync, so the test
  // waits for the two together before it looks at either.
  runUntil([&] { return client->rooms.size() == 1 && !client->ignoredUsers().empty(); });
  EXPECT_EQ(fullSyncs(), fullSyncsBefore + 1);
  EXPECT_EQ(client->rooms.front()->id, own.id);
  EXPECT_EQ(client->ignoredUsers(), std::vector<std::string>{bob.id});
}

TEST_F(ClientOperationsTest, IgnoringGoesOnWhenLeavingFailsAndTwiceWritesTheSameList) {
  const auto invite = hs.createRoom(bob, {.invite = {alice.id}});
  signIn();
  // The failing reply stands in for the server's own handling, so Bob's invite stays open and
  // comes back with each resync. Two calls are expected, one for each round.
  hs.scripted()
      .onSegments("POST", {"_matrix", "client", "v3", "rooms", invite.id, "leave"})
      .reply(500, {{"errcode", "M_UNKNOWN"}, {"error", "Internal"}})
      .expectCalls(2);
  const std::string listPath =
      "/_matrix/client/v3/user/" + alice.id + "/account_data/m.ignored_user_list";
  const json list = {{"ignored_users", {{bob.id, json::object()}}}};
  LogCapture logs;

  // The second round ignores a user who is ignored already. It has to write once more, and the
  // body must again hold Bob exactly once.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Each round starts with the invite in the room list again.
    runUntil([&] { return client->getRoomById(invite.id) != nullptr; });
    runUntilComplete(client->ignoreUser(bob.id));
    const auto writes = requestsTo("PUT", listPath);
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(round));
    EXPECT_EQ(writes.back().bodyJson(), list);
    EXPECT_TRUE(client->rooms.empty()) << "the cache was cleared";
    // Lets the restarted loop get past its 3 s wait. Without it the invite would not return and
    // the next round would wait for it in vain.
    clock.advance(3s);
  }
  // One warning a round shows that the failed leave was reported and not passed on as an
  // exception, since the list was still written afterwards.
  const auto warnings = logs.titles(matrix::Level::warning);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "Unable to leave room with blocked user " + bob.id),
            2);
}

// The refusals are checked first, with nothing sent, and then a real ignore and unignore follow,
// with time moved on after each for the resync.
TEST_F(ClientOperationsTest, IgnoreListRefusesBadIdsBeforeSendingAndUnignoreRemovesTheUser) {
  signIn();
  struct Case {
    bool ignore;
    std::string userId;
    std::string message;
  };
  // The first id lacks the leading "@", the second the server part, and the third has the colon
  // but nothing after it. The last is well formed and is refused because it is not in the list.
  const std::vector<Case> cases = {
      {true, "bob", "bob is not a valid mxid!"},
      {true, "@bob", "@bob is not a valid mxid!"},
      {false, "@bob:", "@bob: is not a valid mxid!"},
      {false, "@carol:localhost", "@carol:localhost is not in the ignore list!"},
  };
  // This counts requests of every kind, the sync included, so the clock is left standing while the
  // cases run.
  const auto requestsBefore = hs.scripted().requests().size();
  for (const auto& [ignore, userId, message] : cases) {
    SCOPED_TRACE(userId);
    try {
      runUntilComplete(ignore ? client->ignoreUser(userId) : client->unignoreUser(userId));
      ADD_FAILURE() << "accepted";
    } catch (const matrix::Exception& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
  EXPECT_EQ(hs.scripted().requests().size(), requestsBefore);

  runUntilComplete(client->ignoreUser(bob.id));
  clock.advance(3s);
  runUntil([&] { return !client->ignoredUsers().empty(); });
  runUntilComplete(client->unignoreUser(bob.id));
  // Removing the last user writes an empty object under the key. The key itself stays, so the
  // server replaces the old list.
  EXPECT_EQ(
      requestsTo("PUT", "/_matrix/client/v3/user/" + alice.id + "/account_data/m.ignored_user_list")
          .back()
          .bodyJson(),
      json({{"ignored_users", json::object()}}));
  clock.advance(3s);
  // The list is emptied by the sync after the write, not by the call itself. The login check shows
  // that clearing the cache twice has not ended the session.
  runUntil([&] { return client->ignoredUsers().empty() && client->isLogged(); });
}

TEST_F(ClientOperationsTest, ClearCacheKeepsTheSessionAndRefillsTheRoomsByAFullSync) {
  const auto room = hs.createRoom(alice, {.name = "Tea"});
  signIn();
  ASSERT_EQ(client->rooms.size(), 1u);
  const auto fullSyncsBefore = fullSyncs();

  runUntilComplete(client->clearCache());
  EXPECT_TRUE(client->rooms.empty());
  EXPECT_FALSE(client->prevBatch);
  // Read from the database and not from memory: the sync position is gone but the token is kept,
  // so the account stays signed in on disk too.
  const auto stored = runUntilComplete(client->database()->getClient());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("prev_batch"));
  EXPECT_TRUE(stored->contains("token"));
  EXPECT_TRUE(client->isLogged());

  clock.advance(3s);
  runUntil([&] { return client->getRoomById(room.id) != nullptr; });
  EXPECT_EQ(fullSyncs(), fullSyncsBefore + 1);
}

// Export takes two steps so that the caller can save the dump in between. Up to the second call
// everything must still be in place, so a failed write loses nothing.
TEST_F(ClientOperationsTest, ExportDumpClearsNothingUntilTheCallerHasWrittenIt) {
  const auto room = hs.createRoom(alice, {.name = "Tea"});
  signIn();
  std::vector<matrix::SessionClearReason> cleared;
  subscriptions.push_back(client->sessionClearedStream.stream().listen(
      [&](const matrix::SessionClearReason& reason) { cleared.push_back(reason); }));

  const auto dump = json::parse(runUntilComplete(client->exportDump()));
  EXPECT_TRUE(dump["box_rooms"].contains(room.id));
  EXPECT_FALSE(client->backgroundSync) << "the loop stays stopped";
  EXPECT_TRUE(client->isLogged());
  EXPECT_TRUE(cleared.empty());
  // The stored account and its room are checked besides the live state, because the data must
  // still be there if the caller stops after the first step.
  EXPECT_TRUE(runUntilComplete(client->database()->getClient()));
  EXPECT_EQ(runUntilComplete(client->roomStorage().getRoomList(*client)).size(), 1u);

  runUntilComplete(client->clearAfterExportDump());
  // The reason is sent once, and it tells listeners that the session ended by an export and not in
  // some other way.
  EXPECT_EQ(cleared, std::vector{matrix::SessionClearReason::exportDump});
  EXPECT_FALSE(client->isLogged());
  EXPECT_FALSE(runUntilComplete(client->database()->getClient()));
  EXPECT_TRUE(runUntilComplete(client->roomStorage().getRoomList(*client)).empty());
}

// --- profiles -----------------------------------------------------------------

TEST_F(ClientOperationsTest, StoredProfilesAreTrustedForADayAndKeptWhenTheServerFails) {
  struct Case {
    std::string userId;
    std::chrono::hours age;
    bool outdated;
    bool serverHasProfile;
    std::string expected;
    std::size_t requests;
  };
  // 23 and 25 hours lie on either side of the one-day limit. The last profile is just an hour old
  // but marked as outdated, which forces a request all the same. In the third case the request is
  // made and fails, so the stored name is returned.
  const std::vector<Case> cases = {
      {"@fresh:localhost", 23h, false, true, "Stored", 0},
      {"@old:localhost", 25h, false, true, "Server", 1},
      {"@old-failing:localhost", 25h, false, false, "Stored", 1},
      {"@outdated:localhost", 1h, true, true, "Server", 1},
  };
  signIn();
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userId);
    // A user without a profile on the server makes the request fail, which is how the failing case
    // is set up. The fresh user does have one, so an unwanted request would show up as "Server".
    if (c.serverHasProfile) account.setProfile(FakeUser{c.userId}, {{"displayname", "Server"}});
    CachedProfileInformation stored;
    stored.displayname = "Stored";
    stored.outdated = c.outdated;
    stored.updated = clock.now() - c.age;
    runUntilComplete(client->roomStorage().storeUserProfile(c.userId, stored));

    const auto profile = runUntilComplete(client->getUserProfile(c.userId));
    EXPECT_EQ(profile.displayname, c.expected);
    EXPECT_EQ(requestsTo("GET", "/_matrix/client/v3/profile/" + c.userId).size(), c.requests);
    const auto kept = runUntilComplete(client->roomStorage().getUserProfile(c.userId));
    ASSERT_TRUE(kept);
    // After a successful request the stored copy equals what was returned, with a new time. After
    // a failed one it is left untouched with its old time, so it does not pass for fresh.
    EXPECT_EQ(*kept, c.expected == "Server" ? profile : stored);
    if (c.expected == "Server") {
      EXPECT_FALSE(kept->outdated);
      EXPECT_EQ(kept->updated, clock.now());
    }
  }
  // Four reads and one entry: the failed request is the one that gets logged. The capture starts
  // after signIn(), which keeps messages from signing in out of the list.
  EXPECT_EQ(logs.titles(matrix::Level::debug),
            std::vector<std::string>{"Unable to fetch profile from server"});
}

TEST_F(ClientOperationsTest, ConcurrentProfileReadsShareOneRequestWhileItRuns) {
  account.setProfile(bob, {{"displayname", "Bob"}});
  signIn();
  const auto bobPath = "/_matrix/client/v3/profile/" + bob.id;
  // Both reads are started before either is waited for. Waiting for the first would end its
  // request and leave nothing to share.
  auto first = client->getUserProfile(bob.id);
  auto second = client->getUserProfile(bob.id);
  EXPECT_EQ(runUntilComplete(first).displayname, "Bob");
  EXPECT_EQ(runUntilComplete(second).displayname, "Bob");
  EXPECT_EQ(requestsTo("GET", bobPath).size(), 1u);

  // A failed request ends its sharing too: the next reader asks again.
  const std::string carol = "@carol:localhost";
  const auto carolPath = "/_matrix/client/v3/profile/" + carol;
  auto failing = client->getUserProfile(carol);
  auto failingToo = client->getUserProfile(carol);
  // Nothing is stored for Carol, so there is no copy to fall back on and the failure reaches both
  // readers as an exception.
  EXPECT_THROW(runUntilComplete(failing), matrix::MatrixException);
  EXPECT_THROW(runUntilComplete(failingToo), matrix::MatrixException);
  EXPECT_EQ(requestsTo("GET", carolPath).size(), 1u);
  EXPECT_THROW(runUntilComplete(client->getUserProfile(carol)), matrix::MatrixException);
  EXPECT_EQ(requestsTo("GET", carolPath).size(), 2u);
}

TEST_F(ClientOperationsTest, AProfileRequestIsGivenUpAfterThirtySeconds) {
  signIn();
  auto& route = hs.scripted()
                    .onSegments("GET", {"_matrix", "client", "v3", "profile", bob.id})
                    .neverRespond();
  CachedProfileInformation stored;
  stored.displayname = "Stored";
  // Two days old, so the read has to ask the server, and there is still a copy to return once the
  // request is given up.
  stored.updated = clock.now() - 48h;
  runUntilComplete(client->roomStorage().storeUserProfile(bob.id, stored));

  auto read = client->getUserProfile(bob.id);
  // Time is moved on just after the request has gone out. Otherwise the 29 s could pass before the
  // limit began to run.
  runUntil([&] { return route.calls() == 1; });
  clock.advance(29s);
  pumpEventQueue();
  EXPECT_FALSE(read.isDone());
  // 29 s plus 1 s makes the full 30 s. The read then ends with the stored name instead of an
  // error.
  clock.advance(1s);
  EXPECT_EQ(runUntilComplete(read).displayname, "Stored");
}

TEST_F(ClientOperationsTest, ProfileFromUserIdFallsBackToTheBareId) {
  account.setProfile(alice, {{"displayname", "Alice"}, {"avatar_url", "mxc://localhost/a"}});
  signIn();
  LogCapture logs;
  const auto own = runUntilComplete(client->fetchOwnProfile());
  EXPECT_EQ(own, (matrix::Profile{matrix::Uri::parse("mxc://localhost/a"), "Alice", alice.id}));
  // Carol has no profile on the server. Where getUserProfile() would throw, this call logs the
  // failure and returns a profile holding just the id.
  const auto unknown = runUntilComplete(client->getProfileFromUserId("@carol:localhost"));
  EXPECT_EQ(unknown, (matrix::Profile{std::nullopt, std::nullopt, "@carol:localhost"}));
  const auto debug = logs.titles(matrix::Level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Unable to fetch profile for @carol:localhost"),
            debug.end());
}

TEST_F(ClientOperationsTest, SetAvatarUploadsTheFileOrClearsTheAvatar) {
  signIn();
  runUntilComplete(client->setAvatar(
      std::make_shared<matrix::MatrixFile>(matrix::Bytes{1, 2, 3}, "me.png", "image/png")));
  const auto upload = requestsTo("POST", "/_matrix/media/v3/upload").back();
  EXPECT_EQ(upload.header("Content-Type"), "image/png");
  EXPECT_EQ(upload.query("filename"), "me.png");
  // The address given by the upload has to end up in the profile, which links the two requests.
  const auto avatar = account.profile(alice.id)["avatar_url"].get<std::string>();
  EXPECT_TRUE(avatar.starts_with("mxc://localhost/")) << avatar;

  // Null clears the avatar by writing an empty string. The upload count below stays at one, so no
  // empty file is sent for it.
  runUntilComplete(client->setAvatar(nullptr));
  EXPECT_EQ(account.profile(alice.id)["avatar_url"], "");
  EXPECT_EQ(requestsTo("POST", "/_matrix/media/v3/upload").size(), 1u);
}

// --- password, typing and uploads ---------------------------------------------

TEST_F(ClientOperationsTest, PasswordChangeAnswersAPasswordChallengeOnce) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> flows;
    std::optional<std::string> oldPassword;
    std::size_t requests;
    bool changed;
  };
  // With an old password and a single flow, the password stage is repeated once inside the
  // server's session: two requests, whether or not it is accepted. A wrong password or a further
  // stage ends there with no third try. Without an old password, or with two flows to choose from,
  // the challenge is not answered and it stays at one.
  const std::vector<Case> cases = {
      {"password stage", {{"m.login.password"}}, "wonderland", 2, true},
      {"wrong old password", {{"m.login.password"}}, "wrong", 2, false},
      {"no old password", {{"m.login.password"}}, std::nullopt, 1, false},
      {"two flows", {{"m.login.password"}, {"m.login.email.identity"}}, "wonderland", 1, false},
      {"a second stage", {{"m.login.password", "m.login.recaptcha"}}, "wonderland", 2, false},
  };
  const std::string path = "/_matrix/client/v3/account/password";
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case changes the password, so each case starts by setting it back.
    hs.setPassword(alice.id, "wonderland");
    account.passwordFlows = c.flows;
    const auto before = requestsTo("POST", path).size();
    auto change = client->changePassword("new secret", nullptr, c.oldPassword);
    // Waits for the end without taking the result, so that an exception comes out of get() inside
    // the expectation below.
    runUntil([&] { return change.isDone(); });
    if (c.changed) {
      EXPECT_NO_THROW(change.get());
    } else {
      EXPECT_THROW(change.get(), matrix::MatrixException);
    }
    EXPECT_EQ(hs.checkPassword(alice.id, "new secret"), c.changed);
    const auto sent = requestsTo("POST", path);
    ASSERT_EQ(sent.size() - before, c.requests);
    if (c.requests == 2) {
      // The same password stage, now inside the session of the challenge.
      const auto first = sent[before].bodyJson()["auth"];
      // A copy, because the session is checked and then removed. What is left must equal the first
      // attempt, which already carried the password stage but had no session yet.
      auto retry = sent.back().bodyJson()["auth"];
      EXPECT_EQ(first, json({{"type", "m.login.password"},
                             {"password", *c.oldPassword},
                             {"identifier", {{"type", "m.id.user"}, {"user", alice.id}}}}));
      EXPECT_TRUE(retry["session"].is_string());
      retry.erase("session");
      EXPECT_EQ(retry, first);
    }
  }
}

TEST_F(ClientOperationsTest, TypingNoticesReachTheRoom) {
  const auto room = hs.createRoom(alice);
  signIn();
  // The timeout goes out in milliseconds, so 5 s must show up as 5000 in the body.
  runUntilComplete(client->setTyping(alice.id, room.id, true, 5s));
  EXPECT_TRUE(account.isTyping(room, alice));
  EXPECT_EQ(requestsTo("PUT", "/_matrix/client/v3/rooms/" + room.id + "/typing/" + alice.id)
                .back()
                .bodyJson(),
            json({{"typing", true}, {"timeout", 5000}}));
  runUntilComplete(client->setTyping(alice.id, room.id, false));
  EXPECT_FALSE(account.isTyping(room, alice));
}

TEST_F(ClientOperationsTest, UploadsStopAtTheServerLimitAndSmallOnesAreCached) {
  const auto bytes = [](std::size_t size, std::uint8_t fill = 'a') {
    return matrix::Bytes(size, fill);
  };
  // As long as the cache limit, 8 bytes, and then fully overwritten by the 8-byte PNG signature.
  // That makes it a type test and a check of the limit at once: a file of exactly that size is
  // cached.
  auto png = bytes(kCachedFileLimit, 0);
  const matrix::Bytes magic = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::copy(magic.begin(), magic.end(), png.begin());
  struct Case {
    std::string name;
    matrix::Bytes content;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    std::optional<std::string> sentType;
    bool cached;
  };
  // The type comes from the content if its first bytes are known, from the file name if not, and
  // from the caller when given. Four zero bytes without a name match nothing, so no type is sent.
  // The last case is accepted at 16 bytes but is over the cache limit of 8.
  const std::vector<Case> cases = {
      {"by magic number", png, std::nullopt, std::nullopt, "image/png", true},
      {"by file name", bytes(4), "notes.txt", std::nullopt, "text/plain", true},
      {"unknown type", bytes(4, 0), std::nullopt, std::nullopt, std::nullopt, true},
      {"exactly the limit", bytes(kUploadLimit), "a.bin", "x-test/given", "x-test/given", false},
  };
  const std::string path = "/_matrix/media/v3/upload";
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto uri = runUntilComplete(client->uploadContent(
        c.content, {.filename = c.filename, .contentType = c.contentType}));
    EXPECT_EQ(requestsTo("POST", path).back().header("Content-Type"), c.sentType);
    EXPECT_EQ(requestsTo("POST", path).back().body, c.content);
    // The cached copy is looked up by the address the server returned, so a file is stored under
    // its final address.
    const auto cached = runUntilComplete(client->database()->getFile(uri));
    EXPECT_EQ(cached.has_value(), c.cached);
    if (cached) EXPECT_EQ(*cached, c.content);
  }

  const auto uploads = requestsTo("POST", path).size();
  try {
    runUntilComplete(client->uploadContent(bytes(kUploadLimit + 1)));
    ADD_FAILURE() << "a file over the limit was accepted";
  } catch (const matrix::FileTooBigMatrixException& error) {
    // The error carries both sizes, 17 and 16 here, so a caller can tell the user by how much the
    // file is too big.
    EXPECT_EQ(error.actualFileSize(), kUploadLimit + 1);
    EXPECT_EQ(error.maxFileSize(), kUploadLimit);
  }
  EXPECT_EQ(requestsTo("POST", path).size(), uploads) << "refused before sending";
}

// --- push rules ---------------------------------------------------------------

TEST_F(ClientOperationsTest, PushRuleReadsTakeTheFirstMasterRule) {
  // Takes any JSON value for the flag, so that a case can pass the text "yes" where a boolean
  // belongs.
  const auto master = [](json enabled) {
    return json{{"rule_id", ".m.rule.master"},
                {"enabled", enabled},
                {"default", true},
                {"actions", json::array()}};
  };
  const json other = {{"rule_id", ".m.rule.other"},
                      {"enabled", true},
                      {"default", true},
                      {"actions", json::array()}};
  struct Case {
    std::string name;
    json content;  // null: no "m.push_rules" at all
    bool hasRules;
    bool muted;
  };
  // Rules count as present as soon as there is a "global" key, even when its value is malformed.
  // Muting needs more: the first master rule in the override list must have its flag set to true.
  // With one off and one on after it, the first decides and nothing is muted.
  const std::vector<Case> cases = {
      {"no event", nullptr, false, false},
      {"no global", json::object(), false, false},
      {"no override", {{"global", json::object()}}, true, false},
      {"master on", {{"global", {{"override", {other, master(true)}}}}}, true, true},
      {"master off", {{"global", {{"override", {master(false)}}}}}, true, false},
      {"first master decides",
       {{"global", {{"override", {master(false), master(true)}}}}},
       true,
       false},
      {"no master", {{"global", {{"override", {other}}}}}, true, false},
      {"enabled not a flag", {{"global", {{"override", {master("yes")}}}}}, true, false},
      {"malformed global", {{"global", "rules"}}, true, false},
  };
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropped first so that the case without an event does not see the rules of an earlier one.
    // The data is set directly on the client, with no sync involved.
    client->accountData.erase("m.push_rules");
    if (!c.content.is_null()) {
      client->accountData.insert_or_assign("m.push_rules",
                                           matrix::BasicEvent("m.push_rules", c.content));
    }
    EXPECT_EQ(client->globalPushRules().has_value(), c.hasRules);
    EXPECT_EQ(client->allPushNotificationsMuted(), c.muted);
  }
}

}  // namespace
}  // namespace tandrel::testing
