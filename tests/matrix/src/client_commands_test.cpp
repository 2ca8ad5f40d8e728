// The slash commands against the StatefulHomeserver, typed as the composer
// hands them to Room::sendTextEvent: which request each one makes, what they
// refuse, and the table the client keeps.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"
#include "matrix/src/utils/commands_extension.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_homeserver.hpp"
#include "tests/support/stateful_homeserver_actions.hpp"
#include "tests/support/stateful_room_client.hpp"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using matrix::CommandArgs;
using matrix::CommandContext;
using matrix::CommandException;
using matrix::Event;
using matrix::TextSendOptions;
using nlohmann::json;
using Result = std::optional<std::string>;

constexpr const char* kClientApi = "/_matrix/client/v3";

// Judges a command by what reaches the fake server: a test notes requestsSoFar(), types the text,
// then looks at writesSince() from that mark. Alice is the user who types, Bob is a member of her
// room, and Carol has an account but is not in the room, for the commands that need an outsider.
class ClientCommandsTest : public StatefulRoomClientTest {
 protected:
  // The constructor runs before SetUp(), so these endpoints are in place by the time start() is
  // called.
  ClientCommandsTest() { installActionEndpoints(hs); }

  // Bob has joined alice's room; carol exists.
  void SetUp() override {
    start();
    // Members who arrive by sync once the room has loaded all its state
    // are kept in memory.
    runUntilComplete(room->postLoad());
    bob = hs.addUser("@bob:localhost", "builder");
    carol = hs.addUser("@carol:localhost", "singer");
    hs.invite(fakeRoom, alice, bob);
    hs.join(fakeRoom, bob);
    // The invite and the join have so far happened on the server alone. This pass brings them to
    // the client, which /markasdm needs: it refuses a user it does not find in the room.
    runUntilComplete(client->oneShotSync());
  }

  // The text as the composer sends it.
  Result type(const std::string& text, TextSendOptions options = {}) {
    // Runs the command to its end. An exception from the command comes out of this call, which the
    // EXPECT_THROW and try blocks below rely on; an empty result means that the command gave no
    // event id.
    return runUntilComplete(room->sendTextEvent(text, std::move(options)));
  }

  // The requests that change something (PUT and POST), from `from` on.
  std::vector<RecordedRequest> writesSince(std::size_t from) {
    // `from` is an index into the server's log: with 12 requests so far, a mark of 12 looks at the
    // thirteenth and later ones. Sync requests are GETs and are left out, so a running sync loop
    // does not disturb the result. The matches are copied, so they stay valid while the log grows.
    std::vector<RecordedRequest> found;
    const auto& all = hs.scripted().requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].method == "PUT" || all[i].method == "POST") found.push_back(all[i]);
    }
    return found;
  }
  // The index that the next request will get, so reading it just before a command marks where that
  // command's requests begin.
  std::size_t requestsSoFar() { return hs.scripted().requests().size(); }
  // The body of the newest write to this decoded path.
  json lastWriteTo(const std::string& path) {
    const auto writes = writesSince(0);
    // Walks backwards because one path can be written several times in a test, as the ignore list
    // is.
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
      if (it->decodedPath() == path) return it->bodyJson();
    }
    ADD_FAILURE() << "nothing written to " << path;
    // ADD_FAILURE does not leave the function, so a value is still needed; JSON null differs from
    // the objects that the callers compare it with.
    return nullptr;
  }

  // The ids stay unescaped because the result is compared with decodedPath(), not with the path as
  // it was sent.
  std::string roomPath(const std::string& rest) const {
    return std::string(kClientApi) + "/rooms/" + fakeRoom.id + "/" + rest;
  }
  std::string accountDataPath(const std::string& type) const {
    return std::string(kClientApi) + "/user/" + alice.id + "/account_data/" + type;
  }

  FakeUser bob;
  FakeUser carol;
};

// What one typed command must send: the only write it makes goes to a path
// starting with `path`, and its body holds `expected` (JSON pointers) and
// none of `absent`. The commands that send an event (PUT) give its id.
struct RequestCase {
  std::string text;
  std::string method;
  std::string path;
  // An empty pointer stands for the whole body, which must then match exactly; a longer one checks
  // a single value and leaves the rest of the body open.
  std::vector<std::pair<std::string, json>> expected;
  std::vector<std::string> absent = {};
};

// The cases share one room and run in order, so their sequence matters: /op names Bob while he is
// still a member, /kick, /ban and /unban then act on him in turn, and /leave comes last because it
// ends Alice's own membership. A new case that needs Alice in the room goes before it.
TEST_F(ClientCommandsTest, EachDefaultCommandReachesItsRequest) {
  // Bob's room is public so that Alice can join it without an invite.
  const auto other = hs.createRoom(bob, {.isPublic = true});
  // The direct chat is awaited in sync.
  client->setBackgroundSync(true);
  const std::string send = roomPath("send/m.room.message/");
  const std::string createRoom = std::string(kClientApi) + "/createRoom";
  const auto cute = [](const std::string& cuteType, const std::string& body) {
    return json{{"msgtype", "org.quorvelchat.cute_event"}, {"cute_type", cuteType}, {"body", body}};
  };
  const std::vector<RequestCase> cases = {
      {"hello", "PUT", send, {{"/body", "hello"}, {"/msgtype", "m.text"}}},
      {"/send hi  there", "PUT", send, {{"/body", "hi  there"}}},
      {"/ME waves", "PUT", send, {{"/body", "waves"}, {"/msgtype", "m.emote"}}},
      {"/plain **x**", "PUT", send, {{"/body", "**x**"}}, {"/format"}},
      {"/Html <b>x</b>",
       "PUT",
       send,
       {{"/body", "<b>x</b>"},
        {"/format", "org.matrix.custom.html"},
        {"/formatted_body", "<b>x</b>"}}},
      {"//x", "PUT", send, {{"/body", "/x"}}},
      {"/hug", "PUT", send, {{"", cute("hug", "\U0001F917")}}},
      {"/googly", "PUT", send, {{"", cute("googly_eyes", "\U0001F440")}}},
      {"/cuddle", "PUT", send, {{"", cute("cuddle", "\U0001F60A")}}},
      {R"(/SENDRAW {"msgtype": "m.notice", "body": "raw"})",
       "PUT",
       send,
       {{"", {{"msgtype", "m.notice"}, {"body", "raw"}}}}},
      {"/myroomnick Ally B",
       "PUT",
       roomPath("state/m.room.member/" + alice.id),
       {{"/displayname", "Ally B"}, {"/membership", "join"}}},
      {"/myroomavatar mxc://localhost/ally",
       "PUT",
       roomPath("state/m.room.member/" + alice.id),
       {{"/avatar_url", "mxc://localhost/ally"}}},
      {"/op @bob:localhost 30",
       "PUT",
       roomPath("state/m.room.power_levels"),
       {{"/users/@bob:localhost", 30}}},
      {"/op @bob:localhost",
       "PUT",
       roomPath("state/m.room.power_levels"),
       {{"/users/@bob:localhost", 50}}},
      {"/kick @bob:localhost for no reason",
       "POST",
       roomPath("kick"),
       {{"", {{"user_id", "@bob:localhost"}}}}},
      {"/ban @bob:localhost", "POST", roomPath("ban"), {{"/user_id", "@bob:localhost"}}},
      {"/unban @bob:localhost", "POST", roomPath("unban"), {{"/user_id", "@bob:localhost"}}},
      {"/invite @carol:localhost", "POST", roomPath("invite"), {{"/user_id", "@carol:localhost"}}},
      {"/join " + other.id, "POST", std::string(kClientApi) + "/join/" + other.id, {}},
      {"/create Book club --no-encryption",
       "POST",
       createRoom,
       {{"/name", "Book club"}},
       {"/initial_state"}},
      {"/create", "POST", createRoom, {{"/initial_state/0/type", "m.room.encryption"}}, {"/name"}},
      {"/dm @bob:localhost",
       "POST",
       createRoom,
       {{"/is_direct", true},
        {"/invite", json::array({"@bob:localhost"})},
        {"/initial_state/0/type", "m.room.encryption"}}},
      {"/roomupgrade 11", "POST", roomPath("upgrade"), {{"/new_version", "11"}}},
      {"/leave", "POST", roomPath("leave"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto from = requestsSoFar();
    const auto result = type(c.text);
    EXPECT_EQ(result.has_value(), c.method == "PUT");
    std::vector<RecordedRequest> matching;
    // A send path ends in a transaction id that changes from one request to the next, hence the
    // match by prefix. Writes with another method or path are passed over.
    for (const auto& request : writesSince(from)) {
      if (request.method == c.method && request.decodedPath().starts_with(c.path)) {
        matching.push_back(request);
      }
    }
    // front() below needs an element, so this is an ASSERT: a miss ends the whole test and the
    // remaining cases do not run.
    ASSERT_EQ(matching.size(), 1u);
    const auto body = matching.front().bodyJson();
    for (const auto& [pointer, value] : c.expected) {
      // A pointer that leads nowhere yields the default null, which fails the comparison instead
      // of throwing.
      EXPECT_EQ(body.value(json::json_pointer(pointer), json()), value) << pointer;
    }
    for (const auto& pointer : c.absent) {
      EXPECT_FALSE(body.contains(json::json_pointer(pointer))) << pointer;
    }
  }
}

TEST_F(ClientCommandsTest, RefusalsChangeNothing) {
  struct Case {
    std::string text;
    std::string refusal;
    // Without a message to reply to, /react does nothing, as the next test shows. The missing
    // reaction is refused when there is a target, so that case sets one.
    bool replying = false;
  };
  // In "/op @bob:localhost  50" the level is the empty text between the two blanks, which is why
  // the refusal has two blanks as well. Leaving the level out altogether is accepted and gives 50,
  // as the test above shows.
  const std::vector<Case> cases = {
      {"/op @a:b x", "Invalid power level x when using /op"},
      {"/op @bob:localhost  50", "Invalid power level  when using /op"},
      {"/op", "You must enter a valid mxid when using /op"},
      {"/op bob 50", "You must enter a valid mxid when using /op"},
      {"/dm bob", "You must enter a valid mxid when using /dm"},
      {"/kick", "You must enter a valid mxid when using /kick"},
      {"/ban @", "You must enter a valid mxid when using /ban"},
      {"/unban #alias", "You must enter a valid mxid when using /unban"},
      {"/invite carol", "You must enter a valid mxid when using /invite"},
      {"/markasdm nobody", "You must enter a valid mxid when using /markasdm"},
      {"/markasdm @zed:localhost", "User @zed:localhost is not in this room"},
      {"/ignore", "Please provide a User ID"},
      {"/unignore", "Please provide a User ID"},
      {"/roomupgrade", "Please provide a room version"},
      {"/react", "You must provide a reaction when using /react", true},
  };
  // Sent before the loop, so the request for this message lies ahead of the marks taken below.
  const auto replied = ownMessage();
  for (const auto& [text, refusal, replying] : cases) {
    SCOPED_TRACE(text);
    const auto from = requestsSoFar();
    TextSendOptions options;
    if (replying) options.inReplyTo = replied;
    try {
      type(text, options);
      ADD_FAILURE() << "no refusal";
    } catch (const CommandException& error) {
      // what() holds the bare text, while toString() puts the name of the exception class in
      // front.
      EXPECT_EQ(std::string(error.what()), refusal);
      EXPECT_EQ(error.toString(), "CommandException: " + refusal);
    }
    // The arguments are checked before anything is sent, so a refused command leaves no trace on
    // the server.
    EXPECT_TRUE(writesSince(from).empty());
  }
}

// Unlike the refusals above, these raise no exception: the call ends without an event id and
// without a write. The reaction is well formed and lacks just the message to react to.
TEST_F(ClientCommandsTest, UnknownCommandsAndReactionsWithoutATargetDoNothing) {
  for (const std::string text :
       {"/", "/ ", "/nosuchcommand hi", "/react \U0001F44D", "/discardsession"}) {
    SCOPED_TRACE(text);
    const auto from = requestsSoFar();
    EXPECT_EQ(type(text), std::nullopt);
    EXPECT_TRUE(writesSince(from).empty());
  }
}

TEST_F(ClientCommandsTest, ReactionsTakeTheFirstWordOrAnEmoteOfTheRoomsPacks) {
  hs.sendState(fakeRoom, alice, "im.ponies.room_emotes", "",
               {{"images", {{"blob", {{"url", "mxc://localhost/blob"}}}}}});
  // The pack was put straight into the server's room, so the client learns of it through this
  // pass.
  runUntilComplete(client->oneShotSync());
  const auto target = ownMessage();
  struct Case {
    std::string text;
    std::string key;
  };
  // The key is the first word: the thumb is kept and "and more" is dropped. A shortcode found in
  // the room's pack becomes the image's mxc address, with or without the pack name "room" in
  // front. An unknown pack or an unknown name leaves the typed text as the key.
  const std::vector<Case> cases = {
      {"/react \U0001F44D and more", "\U0001F44D"},
      {"/react :blob:", "mxc://localhost/blob"},
      {"/react :room~blob:", "mxc://localhost/blob"},
      {"/react :other~blob:", ":other~blob:"},
      {"/react :nothing:", ":nothing:"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    TextSendOptions options;
    options.inReplyTo = target;
    EXPECT_TRUE(type(text, options));
    const auto request = sendRequests().back();
    // Counting from 0, the segments are _matrix, client, v3, rooms, the room id, send and then the
    // event type, which makes it number 6.
    EXPECT_EQ(request.pathSegments().at(6), "m.reaction");
    EXPECT_EQ(request.bodyJson()["m.relates_to"],
              (json{{"rel_type", "m.annotation"}, {"event_id", target.eventId}, {"key", key}}));
  }
}

TEST_F(ClientCommandsTest, OnlyTextCommandsKeepTheThreadWhileAllKeepReplyAndEdit) {
  const auto root = ownMessage();
  // A second message, distinct from the root, so that the reply's target cannot be mistaken for
  // the thread's.
  const auto replied = ownMessage();
  struct Case {
    std::string text;
    bool inThread;
  };
  const std::vector<Case> cases = {
      {"hello", true}, {"/me waves", true}, {"/plain hi", true}, {"/html <i>hi</i>", false},
      {"/hug", false},
  };
  for (const auto& [text, inThread] : cases) {
    SCOPED_TRACE(text);
    TextSendOptions threaded;
    threaded.threadRootEventId = root.eventId;
    threaded.inReplyTo = replied;
    type(text, threaded);
    const auto relation = sendRequests().back().bodyJson()["m.relates_to"];
    // Compares two booleans, so it checks both directions: a text command must have the thread
    // relation, and /html and /hug must not have it even though the options name a root.
    EXPECT_EQ(relation.value("rel_type", "") == "m.thread", inThread) << relation;
    EXPECT_EQ(relation.value(json::json_pointer("/m.in_reply_to/event_id"), ""), replied.eventId);

    // Fresh options, so that nothing of the thread or the reply carries over; the relation must
    // then consist of exactly these two members.
    TextSendOptions edit;
    edit.editEventId = replied.eventId;
    type(text, edit);
    EXPECT_EQ(sendRequests().back().bodyJson()["m.relates_to"],
              (json{{"event_id", replied.eventId}, {"rel_type", "m.replace"}}));
  }
}

TEST_F(ClientCommandsTest, FailuresOfRawJsonAndOfTheCalledOperationsPassThrough) {
  // Text that does not parse is a FormatException. The array in the next line parses, but an
  // event's content has to be an object, so it ends as a TypeError.
  EXPECT_THROW(type("/sendRaw {not json"), matrix::FormatException);
  EXPECT_THROW(type("/sendRaw [1, 2]"), matrix::TypeError);
  try {
    // The ignore list is empty here, so the operation behind the command fails, and its own
    // message arrives unchanged.
    type("/unignore @dave:localhost");
    ADD_FAILURE() << "no failure";
  } catch (const matrix::Exception& error) {
    EXPECT_EQ(std::string(error.what()), "@dave:localhost is not in the ignore list!");
  }
  // The server refuses to kick someone who is not in the room.
  EXPECT_THROW(type("/kick @carol:localhost"), matrix::MatrixException);
}

TEST_F(ClientCommandsTest, MarkingAsDirectChatListsTheMemberAndMarkingAsGroupRemovesIt) {
  type("/markasdm @bob:localhost");
  // Each marking is followed by a sync before the room is asked again, so that the client has seen
  // the changed account data.
  runUntilComplete(client->oneShotSync());
  EXPECT_EQ(room->directChatMatrixID(), bob.id);

  type("/markasgroup");
  runUntilComplete(client->oneShotSync());
  EXPECT_EQ(room->directChatMatrixID(), std::nullopt);
  // Counts from the start of the log: one write for each of the two commands, and none caused by
  // the syncs between them.
  std::size_t writes = 0;
  for (const auto& request : writesSince(0)) {
    if (request.decodedPath() == accountDataPath("m.direct")) ++writes;
  }
  EXPECT_EQ(writes, 2u);
}

TEST_F(ClientCommandsTest, IgnoringAndUnignoringWriteTheListAndClearTheCache) {
  std::vector<bool> cleared;
  auto subscription = client->cacheClearedStream.stream().listen(
      [&](const bool& value) { cleared.push_back(value); });
  type("/ignore @carol:localhost");
  // One event so far. /unignore and /clearcache add one each, which gives the three at the end.
  EXPECT_EQ(cleared, std::vector<bool>{true});
  EXPECT_EQ(lastWriteTo(accountDataPath("m.ignored_user_list")),
            (json{{"ignored_users", {{"@carol:localhost", json::object()}}}}));

  // The cleared client syncs afresh 3 s after the aborted pass.
  clock.advance(3s);
  // /unignore fails for a user who is not in the client's list, so the list has to come back from
  // the server first.
  runUntil([&] { return !client->ignoredUsers().empty(); });
  type("/unignore @carol:localhost");
  EXPECT_EQ(lastWriteTo(accountDataPath("m.ignored_user_list")),
            (json{{"ignored_users", json::object()}}));

  type("/clearcache");
  EXPECT_EQ(cleared, (std::vector<bool>{true, true, true}));
}

TEST_F(ClientCommandsTest, LogoutCommandsEndTheSessionHereAndOnTheServer) {
  for (const auto& [text, path] : std::vector<std::pair<std::string, std::string>>{
           {"/LOGOUTALL", std::string(kClientApi) + "/logout/all"},
           {"/logout", std::string(kClientApi) + "/logout"}}) {
    SCOPED_TRACE(text);
    // The first round ends the session, so the second one needs a new sign-in on the server, whose
    // token and user id are put into the same client by hand.
    if (!client->isLogged()) {
      const auto session = hs.signIn(alice);
      client->homeserver = hs.homeserver();
      client->bearerToken = session.accessToken;
      client->userID = session.userId;
    }
    const auto from = requestsSoFar();
    EXPECT_EQ(type(text), std::nullopt);
    const auto writes = writesSince(from);
    ASSERT_EQ(writes.size(), 1u);
    // Compared as a whole, because "/logout" is also the beginning of "/logout/all".
    EXPECT_EQ(writes.front().decodedPath(), path);
    EXPECT_FALSE(client->isLogged());
  }
}

TEST_F(ClientCommandsTest, AHandlerAddedAsSendInAnyCaseTakesEveryPlainMessage) {
  std::vector<CommandArgs> calls;
  client->addCommand(
      "SEND",
      [&calls](CommandArgs args, std::shared_ptr<std::string> output) -> async::Future<Result> {
        // A typed command gets no output buffer. The next test passes one by calling the handler
        // itself.
        EXPECT_FALSE(output);
        calls.push_back(args);
        return async::Future<Result>::value(Result("$handled"));
      });
  // The name is kept in lower case, so "SEND" takes the place of the built-in "send" instead of
  // standing beside it.
  ASSERT_EQ(client->commands().count("send"), 1u);
  const auto replied = ownMessage();

  const auto from = requestsSoFar();
  // Called directly to fill in the whole context. The ids "$edited" and "$root" are made up, which
  // is enough because the handler just records what it is given.
  EXPECT_EQ(runUntilComplete(client->parseAndRunCommand(
                room, "plain words",
                CommandContext{
                    .editEventId = "$edited", .inReplyTo = replied, .threadRootEventId = "$root"})),
            "$handled");
  EXPECT_EQ(type("//two slashes"), "$handled");
  // An unknown command is not handed to the send handler as text, so it adds nothing to `calls`.
  EXPECT_EQ(type("/nosuchcommand"), std::nullopt);
  EXPECT_TRUE(writesSince(from).empty());

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].message, "plain words");
  EXPECT_EQ(calls[0].editEventId, "$edited");
  EXPECT_EQ(calls[0].inReplyTo->eventId, replied.eventId);
  EXPECT_EQ(calls[0].threadRootEventId, "$root");
  EXPECT_EQ(calls[0].room, room);
  EXPECT_EQ(calls[0].client, client.get());
  // The first slash is the escape and is taken off; the second one belongs to the message.
  EXPECT_EQ(calls[1].message, "/two slashes");
}

TEST_F(ClientCommandsTest, AnOutputBufferGetsTheCommandsSummary) {
  // Calls the handler without the parser, so `message` holds what would follow the command's name.
  // The buffer is shared with the handler and read once the command is done.
  const auto run = [&](const std::string& name, const std::string& message) {
    auto output = std::make_shared<std::string>();
    CommandArgs args{.message = message, .client = client.get(), .room = room};
    runUntilComplete(client->commands().at(name)(std::move(args), output));
    return *output;
  };
  EXPECT_EQ(run("kick", "@bob:localhost"),
            R"({"format":"com.corvane.default_command_output","users":["@bob:localhost"]})");
  const auto created = json::parse(run("create", "Club"));
  EXPECT_EQ(created["format"], "com.corvane.default_command_output");
  ASSERT_EQ(created["rooms"].size(), 1u);
  EXPECT_TRUE(created["rooms"][0].get<std::string>().starts_with("!"));
  // A list with nothing in it is left out of the summary: /create reports rooms and no users,
  // /kick the reverse.
  EXPECT_FALSE(created.contains("users"));
}

TEST_F(ClientCommandsTest, ACommandStillRunningEndsWithItsClient) {
  // The direct chat waits for a sync that never comes.
  auto waiting = room->sendTextEvent("/dm @bob:localhost");
  runUntil([&] { return !writesSince(0).empty(); });
  // A weak pointer does not keep the client alive. Once the fixture's own reference is dropped, it
  // expires only if the pending command holds none either.
  const std::weak_ptr<matrix::Client> weak = client;
  runUntilComplete(client->dispose());
  client.reset();
  EXPECT_TRUE(weak.expired());
  // The future outlives the client and still completes, with a cancellation, so whoever waits for
  // it is not left hanging.
  EXPECT_THROW(runUntilComplete(waiting), async::CancelledException);
}

}  // namespace
}  // namespace tandrel::testing
