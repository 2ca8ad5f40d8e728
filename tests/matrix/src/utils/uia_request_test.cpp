/*
 * Exercises the loop in which a request is refused with a list of authentication flows, the user
 * answers stages, and the request is sent again until the server accepts it or the run is
 * cancelled. The fixture's scripted() plays the request: an attempt takes the next outcome from a
 * queue and records the authentication it was given. Runs that need the user arrive through the
 * client's uiaRequestStream and are collected in seen. A test queues its outcomes before the
 * attempt that takes them, and pumps the event queue before it looks at seen.
 */
#include "matrix/src/utils/uia_request.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/async_test.hpp"
#include "tests/support/matrix_api_fixture.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using tandrel::async::Completer;
using tandrel::async::Future;
using tandrel::testing::failureOf;
using tandrel::testing::pumpEventQueue;
using tandrel::testing::runUntilComplete;
using tandrel::testing::TempDir;
using tandrel::testing::TestClient;
using Auth = UiaRequest::Auth;

using Flows = std::vector<std::vector<std::string>>;

std::vector<AuthenticationFlow> flowsOf(const Flows& flows) {
  std::vector<AuthenticationFlow> out;
  for (const auto& stages : flows) out.push_back({stages});
  return out;
}

// Builds the body of a refusal. Passing std::nullopt as the session leaves the key out altogether,
// which differs from an empty session.
nlohmann::json refusal(const Flows& flows, std::vector<std::string> completed = {},
                       std::optional<std::string> session = "s1") {
  nlohmann::json raw = {{"flows", nlohmann::json::array()},
                        {"completed", completed},
                        {"params", {{"m.login.terms", {{"policies", nlohmann::json::object()}}}}}};
  for (const auto& stages : flows) raw["flows"].push_back({{"stages", stages}});
  if (session) raw["session"] = *session;
  return raw;
}

TEST(UiaRequestTest, NextStagesFollowTheCompletedOnesOfEachFlow) {
  struct Case {
    Flows flows;
    std::vector<std::string> completed;
    std::vector<std::string> next;
  };
  // In the fourth case "a" is completed: flow {a} is finished and adds nothing, {a, b} adds "b",
  // {x, y} does not start with "a" and is skipped, and {a, b, c} would add "b" again but it is
  // listed once. In the last case more stages are completed than the flow has, which also leaves
  // nothing to do.
  const Case cases[] = {
      {{{"m.login.password"}, {"m.login.dummy", "m.login.password"}},
       {},
       {"m.login.password", "m.login.dummy"}},
      // Completed stages match the flow's first stages as a set.
      {{{"a", "b", "c"}}, {"b", "a"}, {"c"}},
      {{{"a", "b"}}, {"a", "b"}, {}},
      {{{"a"}, {"a", "b"}, {"x", "y"}, {"a", "b", "c"}}, {"a"}, {"b"}},
      {{{"a", "b"}, {"c", "d"}}, {"c"}, {"d"}},
      {{{"a"}}, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UiaRequest::getNextStages(flowsOf(c.flows), c.completed), c.next)
        << ::testing::PrintToString(c.flows);
  }
}

class UiaBackgroundTest : public ::testing::Test {
 protected:
  UiaBackgroundTest() : account(dir.file("a.sqlite")) {
    subscription = client().uiaRequestStream.stream().listen(
        [this](std::shared_ptr<UiaRequest> uia) { seen.push_back(uia); });
  }

  Client& client() { return account.client(); }

  // A request that answers with the scripted outcomes in turn and notes the
  // authentication it was given.
  auto scripted() {
    // Every attempt needs a queued outcome, because front() on an empty deque is undefined. The
    // outcome is taken off the queue before it runs, so the next attempt finds its own.
    return [this](Auth auth) -> Future<int> {
      // A null auth is stored as nullopt, which lets a test tell a first attempt from one that
      // answers a stage.
      auths.push_back(auth ? std::optional(nlohmann::json(auth->write())) : std::nullopt);
      auto next = std::move(outcomes.front());
      outcomes.pop_front();
      return next();
    };
  }
  void answer(int value) {
    outcomes.push_back([value] { return Future<int>::value(value); });
  }
  void refuse(nlohmann::json raw) {
    outcomes.push_back([raw] { return Future<int>::error(MatrixException(raw)); });
  }

  // The order of these members matters: account is built from a path inside dir, and destruction
  // runs in reverse, so subscription goes before seen, which its callback writes to, and account
  // goes before the directory holding its database.
  TempDir dir;
  TestClient account;
  std::deque<std::function<Future<int>()>> outcomes;
  std::vector<std::optional<nlohmann::json>> auths;
  // Holds one entry per delivery, so a request that is announced four times appears four times.
  std::vector<std::shared_ptr<UiaRequest>> seen;
  tandrel::async::StreamSubscription subscription;
};

TEST_F(UiaBackgroundTest, AnImmediateSuccessNeverReachesTheStream) {
  answer(7);
  EXPECT_EQ(runUntilComplete(client().uiaRequestBackground(scripted())), 7);
  // Gives a wrongly sent event the chance to arrive before the stream is found empty.
  pumpEventQueue();
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_FALSE(auths[0]) << "the first attempt carries no authentication";
}

TEST_F(UiaBackgroundTest, TheUserAnswersStagesUntilTheServerAccepts) {
  // Two refusals and an answer make three attempts. The second refusal reports the dummy stage as
  // completed and names session "s2", which the run must not adopt.
  refuse(refusal({{"m.login.password"}, {"m.login.dummy", "m.login.password"}}));
  refuse(refusal({{"m.login.dummy", "m.login.password"}}, {"m.login.dummy"}, "s2"));
  answer(42);
  auto result = client().uiaRequestBackground(scripted());
  pumpEventQueue();

  ASSERT_EQ(seen.size(), 1u);
  auto uia = seen[0];
  EXPECT_EQ(uia->state(), UiaRequestState::waitForUser);
  EXPECT_EQ(uia->nextStages(), (std::vector<std::string>{"m.login.password", "m.login.dummy"}));
  EXPECT_TRUE(uia->params().contains("m.login.terms"));

  runUntilComplete(
      uia->completeStage(std::make_shared<AuthenticationData>("m.login.dummy", uia->session())));
  // With the dummy stage done, the flow {dummy, password} has only its password stage left.
  EXPECT_EQ(uia->nextStages(), std::vector<std::string>{"m.login.password"});
  EXPECT_EQ(uia->session(), "s1") << "the first session is kept";

  runUntilComplete(
      uia->completeStage(std::make_shared<AuthenticationData>("m.login.password", uia->session())));
  EXPECT_EQ(runUntilComplete(result), 42);
  pumpEventQueue();
  // Added at waitForUser, at the loading of the next stage, at waitForUser
  // again and at the last loading; never at done.
  EXPECT_EQ(seen, std::vector<std::shared_ptr<UiaRequest>>(4, uia));
  EXPECT_EQ(uia->state(), UiaRequestState::done);
  ASSERT_EQ(auths.size(), 3u);
  // auths[0] belongs to the first attempt, without authentication, so the answer to the dummy
  // stage is at index 1.
  EXPECT_EQ(*auths[1], (nlohmann::json{{"type", "m.login.dummy"}, {"session", "s1"}}));
}

TEST_F(UiaBackgroundTest, CancellingFailsTheBackgroundOperation) {
  refuse(refusal({{"m.login.password"}}));
  auto result = client().uiaRequestBackground(scripted());
  pumpEventQueue();
  ASSERT_EQ(seen.size(), 1u);

  seen[0]->cancel();
  const auto error = failureOf<Exception>(std::move(result));
  EXPECT_STREQ(error.what(), "Request has been canceled");
  EXPECT_EQ(seen[0]->state(), UiaRequestState::fail);

  // The stage's future still completes after the cancel. No outcome is queued here, so a further
  // attempt would have nothing to take.
  runUntilComplete(
      seen[0]->completeStage(std::make_shared<AuthenticationData>("m.login.password")));
  EXPECT_EQ(auths.size(), 1u) << "an ended run sends nothing more";
}

TEST_F(UiaBackgroundTest, ARunCancelledWhileTheServerIsAskedIgnoresTheLateAnswer) {
  refuse(refusal({{"m.login.password"}}));
  // Keeps the second attempt open until the test completes it, so that the cancel falls while the
  // state is loading.
  Completer<int> late;
  outcomes.push_back([late] { return late.future(); });
  auto result = client().uiaRequestBackground(scripted());
  pumpEventQueue();
  auto uia = seen.at(0);
  auto stage = uia->completeStage(std::make_shared<AuthenticationData>("m.login.password"));
  pumpEventQueue();
  EXPECT_EQ(uia->state(), UiaRequestState::loading);

  // An exception passed to cancel() replaces the default one and is what the background operation
  // fails with.
  uia->cancel(std::make_exception_ptr(std::runtime_error("closed")));
  late.complete(5);
  // The late value must still let the stage's future finish, although it changes neither the
  // result nor the state.
  runUntilComplete(stage);
  EXPECT_STREQ(failureOf<std::runtime_error>(std::move(result)).what(), "closed");
  EXPECT_EQ(uia->state(), UiaRequestState::fail);
}

TEST_F(UiaBackgroundTest, RefusalsThatOfferNothingToDoFailWithTheRefusal) {
  const nlohmann::json cases[] = {
      refusal({{"m.login.password"}}, {}, std::nullopt),      // no session
      refusal({{"m.login.password"}}, {"m.login.password"}),  // every stage done
      refusal({}),                                            // no flows
  };
  // None of these refusals leaves a stage to offer, so the operation fails at once with the
  // server's own body and the user is not asked.
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw.dump());
    refuse(raw);
    const auto error = failureOf<MatrixException>(client().uiaRequestBackground(scripted()));
    EXPECT_EQ(error.raw(), raw);
  }
  // An error that is no MatrixException carries no flows and passes through unchanged.
  outcomes.push_back([] { return Future<int>::error(std::runtime_error("offline")); });
  EXPECT_STREQ(failureOf<std::runtime_error>(client().uiaRequestBackground(scripted())).what(),
               "offline");
  pumpEventQueue();
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace matrix
