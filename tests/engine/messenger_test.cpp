/*
 * Exercises the messenger that carries method calls from a channel name to the handler registered
 * for it and brings the answer back as a future. Calls are delivered through the event loop, so
 * the tests invoke first and then run the loop until the answer is complete. A handler lasts as
 * long as its registration object, which is why each test keeps that object in a variable.
 * Failures, including calls that nobody handles, surface as exceptions when the answer is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/messenger.hpp"
#include "engine/method_channel.hpp"
#include "tests/support/async_test.hpp"

namespace tandrel::engine {
namespace {

using nlohmann::json;
using testing::runUntilComplete;

TEST(MessengerTest, CallsReachTheirHandlerLaterAndCarryTheAnswerBack) {
  Messenger messenger;
  std::vector<MethodCall> seen;
  auto registration = messenger.setHandler("tandrel/echo", [&](const MethodCall& call) {
    seen.push_back(call);
    return async::Future<json>::value(json{{"echo", call.arguments}});
  });

  MethodChannel channel("tandrel/echo", messenger);
  auto answer = channel.invokeMethod("say", {{"word", "hi"}});
  // invokeMethod has returned but the loop has not run yet, so a caller can finish its own work
  // before the handler starts.
  EXPECT_TRUE(seen.empty()) << "the handler ran inside the caller";
  EXPECT_EQ(runUntilComplete(answer), (json{{"echo", {{"word", "hi"}}}}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].channel, "tandrel/echo");
  EXPECT_EQ(seen[0].method, "say");
}

TEST(MessengerTest, AnswersThatCompleteLaterAreAwaited) {
  Messenger messenger;
  // The test holds the completer and so decides when the handler's answer is ready.
  async::Completer<json> pending;
  auto registration = messenger.setHandler(
      "tandrel/slow", [&](const MethodCall&) { return pending.future(); });
  auto answer = messenger.invoke("tandrel/slow", "wait");
  // Gives the handler its turn. The answer must still be open afterwards, since it depends on the
  // completer and not on delivery alone.
  testing::pumpEventQueue();
  EXPECT_FALSE(answer.isDone());
  pending.complete(42);
  EXPECT_EQ(runUntilComplete(answer), 42);
}

TEST(MessengerTest, FailuresReachTheCaller) {
  Messenger messenger;
  auto failing = messenger.setHandler("tandrel/failing", [](const MethodCall& call) {
    // A handler can fail in two ways, by throwing before it has a future or by returning a failed
    // one. Both must reach the caller through the answer.
    if (call.method == "throw") throw ChannelException("bad_arguments", "thrown at once");
    return async::Future<json>::error(ChannelException("keyring_error", "locked", {{"n", 1}}));
  });

  try {
    runUntilComplete(messenger.invoke("tandrel/failing", "answer"));
    FAIL() << "no failure";
  } catch (const ChannelException& e) {
    EXPECT_EQ(e.code(), "keyring_error");
    EXPECT_STREQ(e.what(), "locked");
    EXPECT_EQ(e.details(), (json{{"n", 1}}));
  }
  EXPECT_THROW(runUntilComplete(messenger.invoke("tandrel/failing", "throw")), ChannelException);
}

TEST(MessengerTest, UnhandledCallsFailAsNotImplemented) {
  Messenger messenger;
  auto partial = messenger.setHandler("tandrel/partial", [](const MethodCall& call) {
    if (call.method == "known") return async::Future<json>::value(true);
    // A handler turns down a method it does not know this way, which gives the caller the same
    // exception type as a channel without any handler.
    return notImplemented(call);
  });

  struct Case {
    std::string channel;
    std::string method;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tandrel/nobody", "read", "Method \"read\" is not implemented on channel \"tandrel/nobody\""},
      {"tandrel/partial", "unknown",
       "Method \"unknown\" is not implemented on channel \"tandrel/partial\""},
  };
  for (const auto& c : cases) {
    try {
      runUntilComplete(messenger.invoke(c.channel, c.method));
      ADD_FAILURE() << c.channel << " answered";
    } catch (const MethodNotImplementedException& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.channel(), c.channel);
      EXPECT_EQ(e.method(), c.method);
    }
  }
  EXPECT_TRUE(runUntilComplete(messenger.invoke("tandrel/partial", "known")));
}

// Setting a handler on a taken channel replaces the earlier one, and each registration may remove
// only its own handler.
TEST(MessengerTest, RegistrationsOwnTheirHandler) {
  Messenger messenger;
  auto first = messenger.setHandler(
      "tandrel/owned", [](const MethodCall&) { return async::Future<json>::value("first"); });
  {
    auto second = messenger.setHandler(
        "tandrel/owned", [](const MethodCall&) { return async::Future<json>::value("second"); });
    // The replaced registration going away leaves the newer handler alone.
    first.cancel();
    EXPECT_EQ(runUntilComplete(messenger.invoke("tandrel/owned", "who")), "second");
  }
  // The second registration ended with its scope and took its handler along. The first handler
  // does not come back, so the channel is now empty.
  EXPECT_FALSE(messenger.hasHandler("tandrel/owned"));
  EXPECT_THROW(runUntilComplete(messenger.invoke("tandrel/owned", "who")),
               MethodNotImplementedException);
}

TEST(MessengerTest, ACallOnItsWayKeepsTheHandlerItWasSentTo) {
  Messenger messenger;
  // Held by pointer so that the registration can be destroyed in the middle of the test.
  auto registration = std::make_unique<HandlerRegistration>(messenger.setHandler(
      "tandrel/leaving", [](const MethodCall&) { return async::Future<json>::value("served"); }));
  auto answer = messenger.invoke("tandrel/leaving", "now");
  // The call has been sent but not delivered. Its handler must survive the end of the registration
  // until this call is answered.
  registration.reset();
  EXPECT_EQ(runUntilComplete(answer), "served");
}

}  // namespace
}  // namespace tandrel::engine
