// Client::fetchCurrentPresence against the StatefulHomeserver.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_presence.hpp"

namespace tandrel::testing {
namespace {

using matrix::CachedPresence;
using matrix::PresenceType;
using nlohmann::json;

// A real client talks to the fake homeserver here, with presence answers set per user. The tests
// compare three places a presence can live: the server, the client's in-memory map and its
// database.
class ClientPresenceTest : public StatefulClientTest {
 protected:
  // Counting requests is how the tests tell an answer taken from memory or the store from one the
  // server gave.
  std::size_t presenceRequests(const std::string& userId) {
    return requestCount("GET", {"_matrix", "client", "v3", "presence", userId, "status"});
  }
  // Reads the database directly and leaves client.presences out, so a presence that is merely
  // remembered for the session shows up here as nullopt.
  std::optional<CachedPresence> stored(const std::string& userId) {
    return runUntilComplete(account.storage().getPresence(userId));
  }

  FakePresence presence{hs};
};

TEST_F(ClientPresenceTest, TheServersAnswerIsStoredAndCachedAndAskedForOnce) {
  const std::string bob = "@bob:localhost";
  presence.set(bob, {{"presence", "online"},
                     {"last_active_ago", 5000},
                     {"status_msg", "Tea time"},
                     {"currently_active", true}});
  std::vector<CachedPresence> announced;
  // The listener has to be in place before the fetch, or the emptiness check at the end would
  // prove nothing.
  auto listening = client.presenceChangeStream.stream().listen(
      [&](const CachedPresence& change) { announced.push_back(change); });

  // The server reports an age, the client keeps a point in time. The moment of conversion lies
  // somewhere between these two readings, so with an age of 5000 ms the result must fall between
  // before - 5000 ms and after - 5000 ms. The lower bound gives one millisecond more, which leaves
  // room for rounding.
  const auto before = async::Clock::current()->now();
  const auto fetched = runUntilComplete(client.fetchCurrentPresence(bob));
  const auto after = async::Clock::current()->now();
  EXPECT_EQ(fetched.userId, bob);
  EXPECT_EQ(fetched.presence, PresenceType::online);
  EXPECT_EQ(fetched.statusMsg, "Tea time");
  EXPECT_EQ(fetched.currentlyActive, true);
  ASSERT_TRUE(fetched.lastActiveTimestamp);
  EXPECT_GE(*fetched.lastActiveTimestamp, before - std::chrono::milliseconds(5001));
  EXPECT_LE(*fetched.lastActiveTimestamp, after - std::chrono::milliseconds(5000));

  // Comparing whole values also shows that the computed timestamp survives the trip through the
  // database.
  EXPECT_EQ(stored(bob), fetched);
  EXPECT_EQ(client.presences.at(bob), fetched);
  EXPECT_EQ(runUntilComplete(client.fetchCurrentPresence(bob)), fetched);
  EXPECT_EQ(presenceRequests(bob), 1u);
  pumpEventQueue();
  EXPECT_TRUE(announced.empty()) << "only sync answers announce presence";
}

TEST_F(ClientPresenceTest, AStoredPresenceIsUsedWithoutAsking) {
  const auto kept = CachedPresence::make(PresenceType::unavailable, std::nullopt, "Away",
                                         std::nullopt, "@bob:localhost");
  runUntilComplete(account.storage().storePresence(kept.userId, kept));
  EXPECT_EQ(runUntilComplete(client.fetchCurrentPresence(kept.userId)), kept);
  // What was loaded from the store is put into the in-memory map as well.
  EXPECT_EQ(client.presences.at(kept.userId), kept);
  EXPECT_EQ(presenceRequests(kept.userId), 0u);
}

TEST_F(ClientPresenceTest, AFailedFetchAnswersOfflineForThisSessionWithoutStoringIt) {
  presence.set("@odd:localhost", {{"presence", "away"}});
  hs.scripted()
      .onSegments("GET", {"_matrix", "client", "v3", "presence", "@broken:localhost", "status"})
      .reply(500, {{"errcode", "M_UNKNOWN"}, {"error", "Internal error"}});
  // Three different failures lead to the same result: a user with no presence set, a presence
  // value outside the known ones, and a server error.
  for (const std::string userId : {"@nobody:localhost", "@odd:localhost", "@broken:localhost"}) {
    SCOPED_TRACE(userId);
    CachedPresence offline;
    offline.presence = PresenceType::offline;
    offline.userId = userId;
    EXPECT_EQ(runUntilComplete(client.fetchCurrentPresence(userId)), offline);
    EXPECT_EQ(stored(userId), std::nullopt) << "a later session asks again";
    // The second call is answered from memory: the store has nothing, yet the request count stays
    // at 1.
    EXPECT_EQ(runUntilComplete(client.fetchCurrentPresence(userId)), offline);
    EXPECT_EQ(presenceRequests(userId), 1u);
  }

  // A sync answer knows better.
  auto update = matrix::record::read<matrix::SyncUpdate>(
      json{{"next_batch", "n"},
           {"presence",
            {{"events",
              {{{"type", "m.presence"},
                {"sender", "@nobody:localhost"},
                {"content", {{"presence", "online"}}}}}}}}});
  // The lambda captures update by reference, which holds because the transaction is run to its end
  // before update goes out of scope.
  runUntilComplete(client.database()->transaction(
      [&]() -> async::Future<void> { co_await client.handleSync(update); }));
  EXPECT_EQ(runUntilComplete(client.fetchCurrentPresence("@nobody:localhost")).presence,
            PresenceType::online);
}

TEST_F(ClientPresenceTest, AnImpossibleLastActiveTimeIsDroppedAndTheRestKept) {
  // An age of 10^16 ms is over 300,000 years and, counted in nanoseconds, does not fit 64 bits. An
  // age of -5 would place the activity in the future, and the smallest 64-bit value has no
  // positive counterpart, so even negating it overflows.
  for (const std::int64_t ago : {std::int64_t{10'000'000'000'000'000}, std::int64_t{-5},
                                 std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(ago);
    const std::string bySync = "@sync:localhost";
    auto update = matrix::record::read<matrix::SyncUpdate>(
        json{{"next_batch", "n"},
             {"presence",
              {{"events",
                {{{"type", "m.presence"},
                  {"sender", bySync},
                  {"content", {{"presence", "online"}, {"last_active_ago", ago}}}}}}}}});
    runUntilComplete(client.database()->transaction(
        [&]() -> async::Future<void> { co_await client.handleSync(update); }));
    const std::string byRequest = "@asked:localhost";
    presence.set(byRequest, {{"presence", "online"}, {"last_active_ago", ago}});
    client.presences.clear();
    runUntilComplete(client.fetchCurrentPresence(byRequest));

    for (const auto& userId : {bySync, byRequest}) {
      const auto kept = stored(userId);  // what a later session reads
      ASSERT_TRUE(kept) << userId;
      EXPECT_EQ(kept->presence, PresenceType::online) << userId;
      EXPECT_FALSE(kept->lastActiveTimestamp) << userId;
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
