// A room's notification mode, read from the global push rules and written
// to the loopback FakeHomeserver.

#include <gtest/gtest.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_homeserver.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::FakeHomeserver;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;

// Checks that a room's notification mode is worked out from the global push rules and that
// changing it sends the right requests in the right order. The fixture writes "m.push_rules" into
// the client's account data, which is what the room reads; changes go to a loopback server whose
// recorded requests are compared with the expected ones. An override rule for the room means no
// notifications, a room rule means mentions only, and neither means notify. The room id holds a
// slash on purpose, so it has to be escaped to stay one path segment.
constexpr const char* kRoomId = "!r/1:x";

// The rule is marked as not enabled, yet the tests expect it to decide the mode: the id and the
// actions count, not this flag.
json rule(const std::string& id, json actions) {
  return {{"rule_id", id}, {"actions", std::move(actions)}, {"enabled", false}, {"default", false}};
}

class RoomNotificationStateTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClient account{dir.file("a.sqlite")};
  std::shared_ptr<Room> room = std::make_shared<Room>(kRoomId, account.client());

  void setRules(const json& global) {
    account.client().accountData.insert_or_assign("m.push_rules",
                                                  BasicEvent("m.push_rules", {{"global", global}}));
  }
  // Writes the smallest rule set for a mode. Empty actions make a rule silent, and the list it
  // stands in tells the two silent modes apart.
  void setMode(PushRuleState mode) {
    switch (mode) {
      case PushRuleState::notify:
        setRules(json::object());
        break;
      case PushRuleState::mentionsOnly:
        setRules({{"room", {rule(kRoomId, json::array())}}});
        break;
      case PushRuleState::dontNotify:
        setRules({{"override", {rule(kRoomId, json::array())}}});
        break;
    }
  }
};

TEST_F(RoomNotificationStateTest, ModeIsReadFromTheRoomsOwnRules) {
  using S = PushRuleState;
  struct Case {
    const char* name;
    std::optional<json> global;  // none: no "m.push_rules" at all
    S expected;
  };
  const json silent = json::array();
  // A rule is silent when nothing is left after taking out one "dont_notify" and one "coalesce".
  // So {"dont_notify", "coalesce"} is silent, while a second "dont_notify" or a sound tweak
  // remains and makes it a notifying rule. A notifying override leaves the decision to the room
  // rules, but a second override for the same room is not consulted.
  const std::vector<Case> cases = {
      {"no push rules", std::nullopt, S::notify},
      {"no rules of the room",
       json{{"override", {rule("!other:x", silent)}}, {"room", {rule("!other:x", silent)}}},
       S::notify},
      {"override with no actions", json{{"override", {rule(kRoomId, silent)}}}, S::dontNotify},
      {"override with dont_notify", json{{"override", {rule(kRoomId, {"dont_notify"})}}},
       S::dontNotify},
      {"notifying override passed over",
       json{{"override", {rule(kRoomId, {"notify"})}}, {"room", {rule(kRoomId, silent)}}},
       S::mentionsOnly},
      {"room rule dont_notify and coalesce",
       json{{"room", {rule(kRoomId, {"dont_notify", "coalesce"})}}}, S::mentionsOnly},
      {"room rule with a tweak left",
       json{{"room", {rule(kRoomId, {"dont_notify", {{"set_tweak", "sound"}}})}}}, S::notify},
      {"dont_notify twice leaves one",
       json{{"room", {rule(kRoomId, {"dont_notify", "dont_notify"})}}}, S::notify},
      {"first matching override decides",
       json{{"override", {rule(kRoomId, {"notify"}), rule(kRoomId, silent)}}}, S::notify},
      {"malformed rules", json{{"override", "nope"}}, S::notify},
  };
  for (const auto& c : cases) {
    account.client().accountData.erase("m.push_rules");
    if (c.global) setRules(*c.global);
    // A copy taken before the reads, to show that they change nothing. The size reveals an entry
    // added when there were no rules, and the content reveals actions removed from the stored
    // rules while they were being checked.
    const auto before = account.client().accountData;
    EXPECT_EQ(room->pushRuleState(), c.expected) << c.name;
    EXPECT_EQ(room->pushRuleState(), c.expected) << c.name << " (read again)";
    EXPECT_EQ(account.client().accountData.size(), before.size()) << c.name;
    if (c.global) {
      EXPECT_EQ(account.client().accountData.at("m.push_rules").content["global"], *c.global)
          << c.name;
    }
  }
  EXPECT_EQ(toString(PushRuleState::mentionsOnly), "PushRuleState.mentionsOnly");
}

TEST_F(RoomNotificationStateTest, ChangingTheModeDeletesTheOldRuleBeforePuttingTheNew) {
  using S = PushRuleState;
  const std::string override =
      "/_matrix/client/v3/pushrules/global/override/" + std::string(kRoomId);
  const std::string roomRule = "/_matrix/client/v3/pushrules/global/room/" + std::string(kRoomId);
  // An override rule applies to all rooms unless a condition narrows it, so the body has to match
  // the room id. A room rule is bound to its room by the rule id and needs only the actions.
  const json overrideBody = {
      {"actions", json::array()},
      {"conditions", {{{"key", "room_id"}, {"kind", "event_match"}, {"pattern", kRoomId}}}}};
  const json roomBody = {{"actions", json::array()}};
  struct Request {
    std::string method, path;
    json body;
    // Lets whole request lists be compared, so order, count and bodies are checked in one go.
    bool operator==(const Request&) const = default;
  };
  struct Case {
    S from, to;
    std::vector<Request> expected;
  };
  // All nine pairs of modes. Staying in a mode sends nothing, going to notify only deletes,
  // leaving notify only puts, and switching between the silent modes does both, with the delete
  // first.
  const std::vector<Case> cases = {
      {S::notify, S::notify, {}},
      {S::notify, S::mentionsOnly, {{"PUT", roomRule, roomBody}}},
      {S::notify, S::dontNotify, {{"PUT", override, overrideBody}}},
      {S::mentionsOnly, S::mentionsOnly, {}},
      {S::mentionsOnly, S::notify, {{"DELETE", roomRule, nullptr}}},
      {S::mentionsOnly,
       S::dontNotify,
       {{"DELETE", roomRule, nullptr}, {"PUT", override, overrideBody}}},
      {S::dontNotify, S::dontNotify, {}},
      {S::dontNotify, S::notify, {{"DELETE", override, nullptr}}},
      {S::dontNotify,
       S::mentionsOnly,
       {{"DELETE", override, nullptr}, {"PUT", roomRule, roomBody}}},
  };
  for (const auto& c : cases) {
    // A new server for each case starts with an empty request log.
    FakeHomeserver server;
    account.client().homeserver = server.homeserver();
    account.client().bearerToken = "token";
    for (const char* method : {"PUT", "DELETE"}) {
      // The wildcard accepts both rule kinds; which one was used is checked through the path
      // below.
      server.onSegments(method, {"_matrix", "client", "v3", "pushrules", "global", "*", kRoomId})
          .reply(200);
    }
    setMode(c.from);
    runUntilComplete(room->setPushRuleState(c.to));
    std::vector<Request> seen;
    for (const auto& request : server.requests()) {
      // A request without a body is recorded as null, which is what the expected deletes hold.
      seen.push_back({request.method, request.decodedPath(),
                      request.body.empty() ? json() : request.bodyJson()});
    }
    EXPECT_EQ(seen, c.expected) << toString(c.from) << " to " << toString(c.to);
  }
}

TEST_F(RoomNotificationStateTest, AFailedDeleteStopsTheChange) {
  FakeHomeserver server;
  account.client().homeserver = server.homeserver();
  account.client().bearerToken = "token";
  // Going from dontNotify to mentionsOnly starts with this delete. Its 404 must surface as an
  // exception, and the put must not follow, which the expected count of 0 checks.
  server
      .onSegments("DELETE", {"_matrix", "client", "v3", "pushrules", "global", "override", kRoomId})
      .reply(404, {{"errcode", "M_NOT_FOUND"}, {"error", "gone"}})
      .expectCalls(1);
  server.onSegments("PUT", {"_matrix", "client", "v3", "pushrules", "global", "room", kRoomId})
      .reply(200)
      .expectCalls(0);
  setMode(PushRuleState::dontNotify);
  EXPECT_THROW(runUntilComplete(room->setPushRuleState(PushRuleState::mentionsOnly)),
               MatrixException);
}

}  // namespace
}  // namespace matrix
