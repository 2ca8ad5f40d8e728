/*
 * Drives the stateful fake homeserver over HTTP, through MatrixApi or with raw requests where the
 * exact status and JSON matter. The fixture holds one server with the users alice and bob and a
 * fake clock. Tests change the state through hs or through API calls and then follow it with sync,
 * where the nextBatch of one answer is the since of a later one. Long polls are started as
 * futures, held until the server has their request, and then woken by a change or ended by moving
 * the clock.
 */
#include "tests/support/stateful_homeserver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "matrix/api/matrix_api.hpp"
#include "matrix/src/utils/soup_http_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Takes the keys of the top level only and drops their order, so two objects compare by shape and
// not by values.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

class StatefulHomeserverTest : public ::testing::Test {
 protected:
  StatefulHomeserverTest() {
    alice = hs.addUser("@alice:localhost", "wonderland");
    bob = hs.addUser("@bob:localhost", "builder");
  }

  // Every MatrixApi gets its own HTTP client. Without a token it can make the calls that come
  // before a login.
  matrix::MatrixApi api(std::optional<std::string> token = std::nullopt) {
    matrix::MatrixApi api;
    api.httpClient = std::make_shared<matrix::FixedTimeoutHttpClient>(
        std::make_shared<matrix::SoupHttpClient>(), 10s);
    api.homeserver = hs.homeserver();
    api.bearerToken = std::move(token);
    return api;
  }
  matrix::MatrixApi api(const FakeSession& session) { return api(session.accessToken); }

  // A request as raw HTTP, for what the API layer has no call for or hides.
  matrix::HttpResponse call(std::string method, const std::string& path,
                            std::optional<std::string> token = std::nullopt,
                            std::string body = {}) {
    matrix::HttpRequest request{std::move(method), hs.url(path), {}, matrix::toBytes(body)};
    if (token) request.headers.add("Authorization", "Bearer " + *token);
    if (!body.empty()) request.headers.add("Content-Type", "application/json");
    matrix::SoupHttpClient client;
    return runUntilComplete(client.sendAndRead(std::move(request)));
  }
  json callJson(std::string method, const std::string& path, std::optional<std::string> token,
                const json& body = nullptr) {
    // A null body means that none is sent; dumping it would send the text "null" instead.
    auto answer =
        call(std::move(method), path, std::move(token), body.is_null() ? "" : body.dump());
    EXPECT_EQ(answer.statusCode, 200) << path << ": " << answer.bodyText();
    return json::parse(answer.bodyText());
  }

  // Lets the requests sent so far reach the server and be held there.
  void untilServerHas(std::size_t requests) {
    // Callers pass the count read right after starting a poll, plus one, which relies on that poll
    // not being recorded yet. The pump afterwards lets the server get as far as holding it.
    runUntil([&] { return hs.scripted().requests().size() >= requests; });
    pumpEventQueue();
  }

  // Declared before hs, whose initializer copies the pointer. The upload limit of 1024 bytes is
  // the bound that the media test goes one byte beyond.
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  StatefulHomeserver hs{{.clock = clock, .maxUploadSize = 1024}};
  FakeUser alice;
  FakeUser bob;
};

TEST_F(StatefulHomeserverTest, LoginSyncAndALongPollWokenByAnotherUsersMessage) {
  auto room = hs.createRoom(alice, {.name = "Tea", .invite = {bob.id}});
  hs.join(room, bob);
  for (int i = 0; i < 5; ++i)
    hs.sendEvent(room, alice, "m.room.message", textMessage("old " + std::to_string(i)));

  auto bobApi = api();
  matrix::Api::LoginArguments login;
  // The name alone is enough to log in; the answer carries the full id.
  login.identifier = std::make_shared<matrix::AuthenticationUserIdentifier>("bob");
  login.password = "builder";
  const auto signedIn = runUntilComplete(bobApi.login("m.login.password", "Laptop", login));
  EXPECT_EQ(signedIn.userId, bob.id);
  // The login did not ask for a refresh token, so none is given.
  EXPECT_FALSE(signedIn.refreshToken);
  bobApi.bearerToken = signedIn.accessToken;

  matrix::Filter filter;
  // With five messages sent and a limit of 3, the timeline holds "old 2" to "old 4" and is marked
  // as limited. The events that set up the room lie before that window and come in the state
  // section instead.
  filter.room.timeline = matrix::StateFilter{.limit = 3};
  const auto filterId = runUntilComplete(bobApi.defineFilter(bob.id, filter));
  const auto first = runUntilComplete(bobApi.sync({.filter = filterId}));
  const auto& joined = first.rooms->join->at(room.id);
  ASSERT_EQ(joined.timeline->events->size(), 3u);
  EXPECT_EQ(joined.timeline->events->back().content["body"], "old 4");
  EXPECT_TRUE(*joined.timeline->limited);
  EXPECT_EQ(*joined.summary->mJoinedMemberCount, 2);
  // Both members have an m.room.member event, which the set reduces to one type.
  std::set<std::string> stateTypes;
  for (const auto& event : *joined.state) stateTypes.insert(event.type);
  EXPECT_EQ(stateTypes, (std::set<std::string>{"m.room.create", "m.room.member",
                                               "m.room.power_levels", "m.room.join_rules",
                                               "m.room.history_visibility", "m.room.name"}));

  // Nothing has happened since the first answer, so the server holds this request instead of
  // answering it.
  auto waiting = bobApi.sync({.filter = filterId, .timeout = 30s, .since = first.nextBatch});
  untilServerHas(hs.scripted().requests().size() + 1);
  EXPECT_FALSE(waiting.isDone());

  const auto aliceSession = hs.signIn(alice, "PHONE");
  auto aliceApi = api(aliceSession);
  const auto sent =
      runUntilComplete(aliceApi.sendMessage(room.id, "m.room.message", "txn1", textMessage("new")));
  const auto woke = runUntilComplete(waiting);
  const auto& events = *woke.rooms->join->at(room.id).timeline->events;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, sent);
  // The transaction id is for the device that sent the event, so bob must not get it.
  EXPECT_FALSE(events[0].unsignedData->contains("transaction_id"));
  EXPECT_FALSE(*woke.rooms->join->at(room.id).timeline->limited);

  // The same transaction again is the same event; only the sending device sees its id.
  const auto stored = hs.timeline(room).size();
  EXPECT_EQ(runUntilComplete(
                aliceApi.sendMessage(room.id, "m.room.message", "txn1", textMessage("new"))),
            sent);
  EXPECT_EQ(hs.timeline(room).size(), stored);
  // The token came from bob's sync but serves alice as well, which shows that tokens are not tied
  // to one user.
  const auto aliceSync = runUntilComplete(aliceApi.sync({.since = first.nextBatch}));
  EXPECT_EQ(aliceSync.rooms->join->at(room.id).timeline->events->at(0).unsignedData->value(
                "transaction_id", ""),
            "txn1");
  // The same user on another device does not get the transaction id either.
  const auto otherDevice = runUntilComplete(api(hs.signIn(alice)).sync({.since = first.nextBatch}));
  EXPECT_FALSE(otherDevice.rooms->join->at(room.id).timeline->events->at(0).unsignedData->contains(
      "transaction_id"));
}

TEST_F(StatefulHomeserverTest, MessagesPageBackToTheStartAndContextSurroundsAnEvent) {
  auto room = hs.createRoom(alice, {.name = "Tea", .isPublic = true});
  hs.join(room, bob);
  for (int i = 0; i < 5; ++i) {
    hs.sendEvent(room, alice, "m.room.message", textMessage(std::to_string(i)));
  }
  auto bobApi = api(hs.signIn(bob));
  // This filter is given as inline JSON instead of a stored id. Its limit of 2 puts prevBatch
  // right before the two newest events, where paging back starts.
  const auto sync =
      runUntilComplete(bobApi.sync({.filter = R"({"room":{"timeline":{"limit":2}}})"}));
  const auto& timeline = *sync.rooms->join->at(room.id).timeline;

  std::vector<std::string> paged;
  std::optional<std::string> from = timeline.prevBatch;
  // Paging ends when a page has no end token. The bound of 20 keeps a server that goes on giving
  // tokens from looping forever.
  for (int pages = 0; from && pages < 20; ++pages) {
    auto page =
        runUntilComplete(bobApi.getRoomEvents(room.id, matrix::Direction::b, "{}", 3, from));
    for (const auto& event : page.chunk) paged.push_back(event.eventId);
    from = page.end;
  }
  std::vector<std::string> expected;
  // Inserting at the front turns the timeline around, since paging back gives the newest event
  // first.
  for (const auto& event : hs.timeline(room)) expected.insert(expected.begin(), event["event_id"]);
  expected.erase(expected.begin(), expected.begin() + 2);  // the two the sync gave
  EXPECT_EQ(paged, expected);

  // Forwards from the start gives the same events in order.
  auto forwards = runUntilComplete(bobApi.getRoomEvents(room.id, matrix::Direction::f, "{}", 100));
  // The limit of 100 is above the number of events, so one page holds the whole room.
  EXPECT_EQ(forwards.chunk.size(), hs.timeline(room).size());
  EXPECT_EQ(forwards.chunk.front().type, "m.room.create");

  // The messages "0" to "4" are the last five events, so the third from the end is "2", with "3"
  // and "4" after it.
  const auto middle =
      hs.timeline(room)[hs.timeline(room).size() - 3]["event_id"].get<std::string>();
  const auto context = runUntilComplete(bobApi.getEventContext(room.id, middle));
  EXPECT_EQ(context.event->content["body"], "2");
  EXPECT_EQ(context.eventsBefore->at(0).content["body"], "1");  // newest first
  ASSERT_EQ(context.eventsAfter->size(), 2u);
  EXPECT_EQ(context.eventsAfter->at(0).content["body"], "3");
  // The end token of the context lies behind the last event, so paging forwards from there finds
  // nothing.
  const auto paged2 =
      runUntilComplete(bobApi.getRoomEvents(room.id, matrix::Direction::f, "{}", 10, context.end));
  EXPECT_TRUE(paged2.chunk.empty());
  EXPECT_EQ(runUntilComplete(bobApi.getRoomStateWithKey(room.id, bob.id))["membership"], "join");
}

TEST_F(StatefulHomeserverTest, ARedactionReachesTheLongPollAndEmptiesTheEvent) {
  auto room = hs.createRoom(alice, {.invite = {bob.id}});
  hs.join(room, bob);
  const auto target = hs.sendEvent(room, bob, "m.room.message", textMessage("oops"));
  auto bobApi = api(hs.signIn(bob));
  const auto first = runUntilComplete(bobApi.sync({}));

  auto waiting = bobApi.sync({.timeout = 30s, .since = first.nextBatch});
  untilServerHas(hs.scripted().requests().size() + 1);
  auto aliceApi = api(hs.signIn(alice));
  const auto redaction = runUntilComplete(aliceApi.redactEvent(room.id, target, "r1", "spam"));
  // Sending the redaction again with transaction "r1" gives the same event id, so a client may
  // retry it.
  EXPECT_EQ(runUntilComplete(aliceApi.redactEvent(room.id, target, "r1", "spam")), redaction);

  const auto woke = runUntilComplete(waiting);
  const auto& event = woke.rooms->join->at(room.id).timeline->events->at(0);
  EXPECT_EQ(event.type, "m.room.redaction");
  EXPECT_EQ(event.redacts, target);
  // The target is named by the event's redacts field, and the content holds just the reason.
  EXPECT_EQ(event.content, (json{{"reason", "spam"}}));

  // The event can still be fetched after its redaction: its content is emptied and its unsigned
  // data names the event that did it.
  const auto redacted = runUntilComplete(bobApi.getOneRoomEvent(room.id, target));
  EXPECT_EQ(redacted.content, json::object());
  EXPECT_EQ((*redacted.unsignedData)["redacted_because"]["event_id"], *redaction);

  // Without power, bob may redact only his own events.
  const auto aliceEvent = hs.sendEvent(room, alice, "m.room.message", textMessage("mine"));
  // The refused target is alice's message, and bob has no power level that would let him redact
  // it.
  const auto refused =
      failureOf<matrix::MatrixException>(bobApi.redactEvent(room.id, aliceEvent, "r2"));
  EXPECT_EQ(refused.errcode(), "M_FORBIDDEN");
}

TEST_F(StatefulHomeserverTest, MembershipMovesARoomBetweenTheSyncSections) {
  auto bobApi = api(hs.signIn(bob));
  const auto first = runUntilComplete(bobApi.sync({}));
  // The rooms section is left out altogether for a user who is in no room.
  EXPECT_FALSE(first.rooms);

  auto waiting = bobApi.sync({.timeout = 30s, .since = first.nextBatch});
  untilServerHas(hs.scripted().requests().size() + 1);
  // Created without an invite for bob, so the room's events move the server on without concerning
  // his poll.
  auto room = hs.createRoom(alice, {.name = "Secret", .isDirect = true});
  hs.sendEvent(room, alice, "m.room.message", textMessage("before the invite"));
  // Gives a wrongly woken poll the time to finish before it is found still waiting.
  pumpEventQueue();
  EXPECT_FALSE(waiting.isDone()) << "woke for a room bob is not in";
  hs.invite(room, alice, bob);
  const auto invited = runUntilComplete(waiting);
  const auto& inviteState = *invited.rooms->invite->at(room.id).inviteState;
  // The invite itself comes last in the stripped state, after events such as the name that let a
  // client show the room before joining.
  EXPECT_EQ(inviteState.back()->type, "m.room.member");
  EXPECT_EQ(inviteState.back()->content["membership"], "invite");
  EXPECT_TRUE(std::any_of(inviteState.begin(), inviteState.end(), [](const auto& event) {
    return event->type == "m.room.name" && event->content["name"] == "Secret";
  }));

  EXPECT_EQ(runUntilComplete(bobApi.joinRoomById(room.id)), room.id);
  hs.sendEvent(room, alice, "m.room.message", textMessage("welcome"));
  // The limit of 2 leaves bob's join and the welcome in the timeline, so the first of the two
  // events has his id as its state key.
  const auto joined = runUntilComplete(
      bobApi.sync({.filter = R"({"room":{"timeline":{"limit":2}}})", .since = invited.nextBatch}));
  const auto& entry = joined.rooms->join->at(room.id);
  EXPECT_TRUE(std::any_of(entry.state->begin(), entry.state->end(), [](const auto& event) {
    return event.type == "m.room.create";
  })) << "a newly joined room comes with its whole state";
  ASSERT_EQ(entry.timeline->events->size(), 2u);
  EXPECT_EQ(entry.timeline->events->at(0).stateKey, bob.id);
  // Only "welcome" counts as unread: neither bob's own join nor the message from before his invite
  // adds to it.
  EXPECT_EQ(*entry.unreadNotifications->notificationCount, 1);

  runUntilComplete(bobApi.leaveRoom(room.id));
  // The answer moves the room from the join to the leave section, with bob's own leave as the last
  // event he gets.
  const auto left = runUntilComplete(bobApi.sync({.since = joined.nextBatch}));
  EXPECT_FALSE(left.rooms->join);
  EXPECT_EQ(left.rooms->leave->at(room.id).timeline->events->back().content["membership"], "leave");

  // A later message reaches bob neither by sync nor by paging.
  hs.sendEvent(room, alice, "m.room.message", textMessage("after"));
  const auto after = runUntilComplete(bobApi.sync({.since = left.nextBatch}));
  EXPECT_FALSE(after.rooms);
  // Paging back with a limit of 1 gives the newest event bob may see. That is his leave, although
  // alice's message is newer.
  const auto page = runUntilComplete(bobApi.getRoomEvents(room.id, matrix::Direction::b, "{}", 1));
  EXPECT_EQ(page.chunk.at(0).content["membership"], "leave");
}

TEST_F(StatefulHomeserverTest, ALongPollEndsEmptyAtItsTimeoutOnTheInjectedClock) {
  auto bobApi = api(hs.signIn(bob));
  const auto first = runUntilComplete(bobApi.sync({}));
  auto waiting = bobApi.sync({.timeout = 30s, .since = first.nextBatch});
  untilServerHas(hs.scripted().requests().size() + 1);
  // At 29 of 30 seconds the poll must still be held; the one second added below reaches the
  // timeout exactly.
  clock->advance(29s);
  pumpEventQueue();
  EXPECT_FALSE(waiting.isDone());
  clock->advance(1s);
  const auto answer = runUntilComplete(waiting);
  EXPECT_FALSE(answer.rooms);
  // Nothing changed while the poll was held, so the token stays where it was.
  EXPECT_EQ(answer.nextBatch, first.nextBatch);
}

TEST_F(StatefulHomeserverTest, AccountDataAndFullStateFollowTheSinceToken) {
  auto room = hs.createRoom(alice, {.name = "Quiet"});
  const auto token = hs.signIn(alice).accessToken;
  const auto sync = [&](const std::string& query) {
    return callJson("GET", "/_matrix/client/v3/sync?" + query, token);
  };
  // The first entry belongs to the account and comes at the top level of the answer. The second is
  // tied to a room and comes inside that room's entry.
  hs.setAccountData(alice, "m.direct", {{"@bob:localhost", {room.id}}});
  hs.setAccountData(alice, "m.tag", {{"tags", {{"m.favourite", json::object()}}}}, room);
  const auto first = sync("");
  EXPECT_EQ(first["account_data"]["events"][0]["type"], "m.direct");
  EXPECT_EQ(first["rooms"]["join"][room.id]["account_data"]["events"][0]["type"], "m.tag");

  const auto since = first["next_batch"].get<std::string>();
  // With nothing new, the key is left out instead of holding an empty object.
  EXPECT_FALSE(sync("since=" + since).contains("rooms"));
  // Asking for the full state brings the room back although nothing in it changed, with an empty
  // timeline.
  const auto full = sync("since=" + since + "&full_state=true");
  const auto& entry = full["rooms"]["join"][room.id];
  EXPECT_TRUE(entry["timeline"]["events"].empty());
  const auto timeline = hs.timeline(room);
  // No state was set twice in this room, so the number of state events in the timeline equals the
  // number of entries in the current state.
  const auto stateEvents = std::count_if(timeline.begin(), timeline.end(), [](const json& event) {
    return event.contains("state_key");
  });
  EXPECT_EQ(entry["state"]["events"].size(), static_cast<std::size_t>(stateEvents))
      << "all of the room's state";
  EXPECT_FALSE(full.contains("account_data"));

  hs.setAccountData(alice, "m.direct", json::object());
  // The change lies after the since token, so the server answers at once. Otherwise the poll would
  // be held, as the fake clock does not move here.
  const auto changed = sync("since=" + since + "&timeout=30000");
  EXPECT_EQ(changed["account_data"]["events"].size(), 1u);
  EXPECT_EQ(changed["account_data"]["events"][0]["content"], json::object());
}

TEST_F(StatefulHomeserverTest, RefreshRotatesTokensAndTheOldPairLastsUntilTheNewOneIsUsed) {
  matrix::Api::LoginArguments login;
  login.identifier = std::make_shared<matrix::AuthenticationUserIdentifier>("@alice:localhost");
  login.password = "wonderland";
  // Asking for a refresh token is what gives the access token a lifetime here: 300000 ms, the five
  // minutes by which the clock is moved below.
  login.refreshToken = true;
  auto loginApi = api();
  const auto session = runUntilComplete(loginApi.login("m.login.password", "Laptop", login));
  EXPECT_EQ(session.expiresInMs, 300000);
  ASSERT_TRUE(session.refreshToken);
  const auto whoami = [&](const std::string& token) {
    return call("GET", "/_matrix/client/v3/account/whoami", token);
  };
  EXPECT_EQ(whoami(session.accessToken).statusCode, 200);

  // A token whose age equals its lifetime already counts as expired.
  clock->advance(5min);
  auto expired = whoami(session.accessToken);
  EXPECT_EQ(expired.statusCode, 401);
  // A soft logout tells the client that its session can go on after a refresh, unlike the retired
  // and unknown tokens further down.
  EXPECT_EQ(json::parse(expired.bodyText()), (json{{"errcode", "M_UNKNOWN_TOKEN"},
                                                   {"error", "Access token has expired"},
                                                   {"soft_logout", true}}));

  const auto refresh = [&](const std::string& token) {
    return call("POST", "/_matrix/client/v3/refresh", std::nullopt,
                json{{"refresh_token", token}}.dump());
  };
  // This pair is never used, so the refresh token from the login stays valid for another try.
  const auto second = json::parse(refresh(*session.refreshToken).bodyText());
  EXPECT_EQ(second["expires_in_ms"], 300000);
  // The answer got lost: the old refresh token still works, once more.
  const auto third = json::parse(refresh(*session.refreshToken).bodyText());
  EXPECT_NE(third["refresh_token"], second["refresh_token"]);
  // This is the first use of the third pair, and it is what retires the login's tokens. The
  // refusals checked below depend on it coming first. The device id stays the same through the
  // refreshes.
  EXPECT_EQ(json::parse(whoami(third["access_token"]).bodyText())["device_id"], session.deviceId);

  // Using the new pair retires the old one.
  auto oldRefresh = refresh(*session.refreshToken);
  EXPECT_EQ(oldRefresh.statusCode, 401);
  EXPECT_EQ(json::parse(oldRefresh.bodyText())["errcode"], "M_UNKNOWN_TOKEN");
  auto oldAccess = whoami(session.accessToken);
  EXPECT_EQ(oldAccess.statusCode, 401);
  // The old access token is now retired and not just expired, so the answer no longer offers a
  // soft logout.
  EXPECT_EQ(json::parse(oldAccess.bodyText())["soft_logout"], false);
  EXPECT_EQ(refresh(third["refresh_token"]).statusCode, 200);

  // A token the server never issued gets the same errcode as a retired one but its own text.
  auto unknown = whoami("syt_made_up");
  EXPECT_EQ(unknown.statusCode, 401);
  EXPECT_EQ(json::parse(unknown.bodyText()), (json{{"errcode", "M_UNKNOWN_TOKEN"},
                                                   {"error", "Invalid access token passed."},
                                                   {"soft_logout", false}}));
  const auto viaApi = failureOf<matrix::MatrixException>(api("syt_made_up").getTokenOwner());
  EXPECT_EQ(viaApi.errcode(), "M_UNKNOWN_TOKEN");
}

TEST_F(StatefulHomeserverTest, MediaUploadsAndDownloadsByBothPaths) {
  const auto session = hs.signIn(alice);
  auto aliceApi = api(session);
  const auto uri = runUntilComplete(
      aliceApi.uploadContent(matrix::toBytes("hello"), "text/plain", "hi there.txt"));
  const auto address = uri.toString();
  ASSERT_TRUE(address.starts_with("mxc://localhost/")) << address;
  // What follows the server name in the mxc address is the media id that both download paths take.
  const auto id = address.substr(std::string("mxc://localhost/").size());

  auto authed =
      call("GET", "/_matrix/client/v1/media/download/localhost/" + id, session.accessToken);
  EXPECT_EQ(authed.statusCode, 200);
  EXPECT_EQ(authed.bodyText(), "hello");
  EXPECT_EQ(authed.headers.get("Content-Type"), "text/plain");
  // The name given at upload comes back in the extended filename form, with the space
  // percent-encoded as "%20".
  EXPECT_EQ(authed.headers.get("Content-Disposition"),
            "attachment; filename*=utf-8''hi%20there.txt");
  // The client/v1 path requires a token. The media/v3 path serves the same bytes without one, and
  // a file name at the end of its path does not change what is served.
  EXPECT_EQ(call("GET", "/_matrix/client/v1/media/download/localhost/" + id).statusCode, 401);
  EXPECT_EQ(call("GET", "/_matrix/media/v3/download/localhost/" + id + "/other.txt").bodyText(),
            "hello");
  EXPECT_EQ(call("GET", "/_matrix/media/v3/download/localhost/missing").statusCode, 404);

  EXPECT_EQ(runUntilComplete(aliceApi.getConfig()).mUploadSize, 1024);
  EXPECT_EQ(runUntilComplete(aliceApi.getConfigAuthed()).mUploadSize, 1024);
  // 1025 bytes is one more than the fixture's limit of 1024.
  const auto tooLarge = failureOf<matrix::MatrixException>(
      aliceApi.uploadContent(matrix::Bytes(1025, 'x'), "text/plain"));
  EXPECT_EQ(tooLarge.errcode(), "M_TOO_LARGE");
}

TEST_F(StatefulHomeserverTest, RefusalsCarryTheStatusAndErrcodeOfARealServer) {
  auto room = hs.createRoom(alice, {.name = "Private"});
  const auto aliceEvent = hs.sendEvent(room, alice, "m.room.message", textMessage("hi"));
  // Taken before the refusals and compared after them, so a request that is refused but still adds
  // an event is noticed.
  const auto events = hs.timeline(room).size();
  const auto token = hs.signIn(bob).accessToken;
  // The user is always alice. The case with another login type keeps the rest of the body in
  // shape, so that the type decides its answer.
  const auto login = [](const std::string& password, const std::string& type = "m.login.password") {
    return json{{"type", type},
                {"identifier", {{"type", "m.id.user"}, {"user", "alice"}}},
                {"password", password}}
        .dump();
  };
  const std::string rooms = "/_matrix/client/v3/rooms/" + room.id;
  struct Case {
    std::string what, method, path;
    std::optional<std::string> token;
    std::string body;
    int status;
    std::string errcode;
  };
  // The token is bob's, who is not in the room, or is left out. Reading the messages of the room
  // gives 403, but asking for a single event gives 404, the same answer as for an unknown room or
  // filter.
  const std::vector<Case> cases = {
      {"wrong password", "POST", "/_matrix/client/v3/login", {}, login("nope"), 403, "M_FORBIDDEN"},
      {"unknown login type",
       "POST",
       "/_matrix/client/v3/login",
       {},
       login("x", "m.login.sso"),
       400,
       "M_UNKNOWN"},
      {"no token", "GET", "/_matrix/client/v3/sync", {}, "", 401, "M_MISSING_TOKEN"},
      {"send when not joined", "PUT", rooms + "/send/m.room.message/t1", token, "{}", 403,
       "M_FORBIDDEN"},
      {"send to an unknown room", "PUT",
       "/_matrix/client/v3/rooms/%21nope%3Alocalhost/send/m.room.message/t1", token, "{}", 404,
       "M_NOT_FOUND"},
      {"join without an invite", "POST", rooms + "/join", token, "{}", 403, "M_FORBIDDEN"},
      {"read a room never joined", "GET", rooms + "/messages?dir=b", token, "", 403, "M_FORBIDDEN"},
      {"an event not visible", "GET", rooms + "/event/" + aliceEvent, token, "", 404,
       "M_NOT_FOUND"},
      {"a filter for someone else", "POST", "/_matrix/client/v3/user/%40alice%3Alocalhost/filter",
       token, "{}", 403, "M_FORBIDDEN"},
      {"sync with an unknown filter", "GET", "/_matrix/client/v3/sync?filter=7", token, "", 404,
       "M_NOT_FOUND"},
      {"sync with a bad token", "GET", "/_matrix/client/v3/sync?since=x1", token, "", 400,
       "M_INVALID_PARAM"},
      {"a body that is no JSON", "POST", "/_matrix/client/v3/createRoom", token, "{", 400,
       "M_NOT_JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(answer.statusCode, c.status);
    // Every refusal must have a JSON body with both an errcode and a readable error text, even
    // when the request's own body was no JSON.
    const auto body = json::parse(answer.bodyText());
    EXPECT_EQ(body["errcode"], c.errcode);
    EXPECT_TRUE(body["error"].is_string());
  }
  EXPECT_EQ(hs.timeline(room).size(), events) << "a refused request changed the room";
}

TEST_F(StatefulHomeserverTest, ScriptedFailuresAndRoutesComeBeforeTheState) {
  auto bobApi = api(hs.signIn(bob));
  // The scripted failure is used up by the next matching request, so the second sync reaches the
  // real state again. Its two seconds arrive as 2000 ms.
  hs.failNext("GET", "/_matrix/client/v3/sync", StatefulHomeserver::rateLimited(2s));
  const auto limited = failureOf<matrix::MatrixException>(bobApi.sync({}));
  EXPECT_EQ(limited.retryAfterMs(), 2000);
  EXPECT_FALSE(runUntilComplete(bobApi.sync({})).nextBatch.empty());

  // A scripted route goes before the built-in endpoint for the same path, and it must be called
  // exactly once.
  hs.on("GET", "/_matrix/client/versions").reply(200, {{"versions", {"v1.1"}}}).expectCalls(1);
  EXPECT_EQ(runUntilComplete(bobApi.getVersions()).versions, std::vector<std::string>{"v1.1"});
}

// Later endpoints slot in beside the built-in ones: here a bare to-device inbox.
TEST_F(StatefulHomeserverTest, AddedEndpointsAndSyncSectionsWakeALongPoll) {
  // position is the stream position at which the message was stored. It is compared with the since
  // token to decide whether a sync still has to deliver it.
  struct Message {
    std::int64_t position;
    std::string userId, deviceId;
    json event;
  };
  std::vector<Message> inbox;
  hs.addEndpoint(
      "PUT", "/_matrix/client/v3/sendToDevice/*/*", StatefulHomeserver::Auth::required,
      [&](FakeCall& call) {
        for (const auto& [user, devices] : call.body["messages"].items()) {
          for (const auto& [device, content] : devices.items()) {
            // Every message takes a position of its own from the server's stream. args[0] is the
            // text matched by the first wildcard of the path, here the event type.
            inbox.push_back(
                {hs.bumpStream(),
                 user,
                 device,
                 {{"type", call.args[0]}, {"sender", call.session.userId}, {"content", content}}});
          }
        }
        // Called after the whole batch is stored, so that a poll woken by it finds all of its
        // messages.
        hs.changed();
        return Answer::json(200, json::object());
      });
  // Runs for a sync with the session that asked. A missing since counts as 0, so a first sync gets
  // whatever is stored for the device. When nothing matches, the answer is not touched, and the
  // section is absent instead of empty.
  hs.addSyncSection(
      [&](const FakeSession& session, std::optional<std::int64_t> since, json& answer) {
        for (const auto& message : inbox) {
          if (message.userId == session.userId && message.deviceId == session.deviceId &&
              message.position > since.value_or(0)) {
            answer["to_device"]["events"].push_back(message.event);
          }
        }
      });

  auto bobApi = api(hs.signIn(bob, "BOBPHONE"));
  const auto first = runUntilComplete(bobApi.sync({}));
  auto waiting = bobApi.sync({.timeout = 30s, .since = first.nextBatch});
  untilServerHas(hs.scripted().requests().size() + 1);
  // One call addresses two devices of bob. His session is signed in as "BOBPHONE", so of the two
  // messages just the one with n = 1 may wake the poll.
  runUntilComplete(
      api(hs.signIn(alice))
          .sendToDevice("m.ping", "t1",
                        {{bob.id, {{"BOBPHONE", {{"n", 1}}}, {"OTHER", {{"n", 2}}}}}}));
  const auto woke = runUntilComplete(waiting);
  ASSERT_EQ(woke.toDevice->size(), 1u);
  EXPECT_EQ(woke.toDevice->at(0).content, (json{{"n", 1}}));
  // The token of the woken answer lies at or past the message's position, so the message is not
  // delivered a second time.
  EXPECT_FALSE(runUntilComplete(bobApi.sync({.since = woke.nextBatch})).toDevice);
}

// The answers keep the shape of a real server's, key for key.
TEST_F(StatefulHomeserverTest, SyncAnswersHaveTheShapeOfARealServersAnswer) {
  std::ifstream file(tandrel::testing::fixturePath("sync-heavy-limit10.json"));
  const auto real = json::parse(file);
  // The first joined and the first invited room serve as models for the shape of an entry.
  const auto& realJoined = real["rooms"]["join"].begin().value();
  const auto& realInvite = real["rooms"]["invite"].begin().value();
  json realMessage;
  json realState;
  json realSummary;
  for (const auto& [id, room] : real["rooms"]["join"].items()) {
    // A summary without m.heroes is chosen because the room made below has a name, and its summary
    // is compared key for key.
    if (!room["summary"].empty() && !room["summary"].contains("m.heroes"))
      realSummary = room["summary"];
    for (const auto& event : room["timeline"]["events"]) {
      if (event["type"] == "m.room.message" && realMessage.is_null()) realMessage = event;
    }
    for (const auto& event : room["state"]["events"]) {
      // Takes the first state event that replaced an earlier one, since replaces_state adds a key
      // to its unsigned data.
      if (event["unsigned"].contains("replaces_state") && realState.is_null()) realState = event;
    }
  }

  auto room = hs.createRoom(alice, {.name = "Shapes", .invite = {bob.id}});
  hs.sendEvent(room, alice, "m.room.message", textMessage("hi"));
  // Renaming the room gives a state event that replaces another one, to compare with realState.
  hs.sendState(room, alice, "m.room.name", "", {{"name", "Shapes 2"}});
  // A second room, made by bob, gives alice an entry in the invite section.
  hs.createRoom(bob, {.invite = {alice.id}});
  const auto answer = callJson("GET", "/_matrix/client/v3/sync", hs.signIn(alice).accessToken);

  const auto& joined = answer["rooms"]["join"][room.id];
  EXPECT_EQ(keysOf(joined), keysOf(realJoined));
  EXPECT_EQ(keysOf(joined["timeline"]), keysOf(realJoined["timeline"]));
  EXPECT_EQ(keysOf(joined["summary"]), keysOf(realSummary));
  EXPECT_EQ(keysOf(joined["unread_notifications"]), keysOf(realJoined["unread_notifications"]));
  const auto& invite = answer["rooms"]["invite"].begin().value();
  EXPECT_EQ(keysOf(invite), keysOf(realInvite));
  EXPECT_EQ(keysOf(invite["invite_state"]["events"][0]),
            keysOf(realInvite["invite_state"]["events"][0]));

  json message;
  json renamed;
  for (const auto& event : joined["timeline"]["events"]) {
    if (event["type"] == "m.room.message") message = event;
    // The room's first name event replaced nothing and lacks the key, so only the rename is kept
    // for the comparison.
    if (event["type"] == "m.room.name" && event["unsigned"].contains("replaces_state"))
      renamed = event;
  }
  EXPECT_EQ(keysOf(message), keysOf(realMessage));
  EXPECT_EQ(keysOf(message["unsigned"]), keysOf(realMessage["unsigned"]));
  // Stops here if the rename was not in the timeline, because the comparisons below need it.
  ASSERT_FALSE(renamed.is_null());
  EXPECT_EQ(keysOf(renamed), keysOf(realState));
  EXPECT_EQ(keysOf(renamed["unsigned"]), keysOf(realState["unsigned"]));
  // Checked in one direction only: the recorded answer may have sections that the fake leaves out,
  // but the fake may not invent any.
  for (const auto& key : keysOf(answer)) EXPECT_TRUE(real.contains(key)) << key;
}

}  // namespace
}  // namespace tandrel::testing
