// The fake homeserver's key backup as a client's API calls see it: versions,
// the current one only taking uploads, and the better of two copies kept.

#include <gtest/gtest.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_key_backup.hpp"

namespace tandrel::testing {
namespace {

using nlohmann::json;

// Runs the client's key backup calls against the fake backup attached to the fixture's homeserver.
class StatefulHomeserverKeyBackupTest : public StatefulClientTest {
 protected:
  // Returns the error code of a refused call, or an empty string when the call succeeds. An
  // exception of another type passes through and fails the test.
  std::string errcodeOf(async::Future<void> call) {
    try {
      runUntilComplete(call);
    } catch (const matrix::MatrixException& e) {
      return e.errcode();
    }
    return "";
  }
  // Drops the result so that errcodeOf can take a call of any type. The future is taken by value,
  // so it lives in the coroutine while that is suspended.
  template <class T>
  async::Future<void> ignore(async::Future<T> call) {
    co_await call;
  }
  static matrix::RoomKeys one(const std::string& sessionId, std::int64_t firstIndex, std::int64_t forwards,
                              bool verified) {
    matrix::RoomKeys keys;
    auto& data = keys.rooms["!room:localhost"].sessions[sessionId];
    data.firstMessageIndex = firstIndex;
    data.forwardedCount = forwards;
    data.isVerified = verified;
    data.sessionData = {{"ciphertext", "c" + std::to_string(firstIndex)}};
    return keys;
  }

  FakeKeyBackup backup{hs};
};

TEST_F(StatefulHomeserverKeyBackupTest, OnlyTheCurrentVersionTakesKeysAndTheBetterCopyIsKept) {
  EXPECT_EQ(errcodeOf(ignore(client.getRoomKeysVersionCurrent())), "M_NOT_FOUND");
  const auto first = runUntilComplete(client.postRoomKeysVersion({{"public_key", "one"}}));
  const auto second = runUntilComplete(client.postRoomKeysVersion({{"public_key", "two"}}));
  const auto current = runUntilComplete(client.getRoomKeysVersionCurrent());
  EXPECT_EQ(current.version, second);
  EXPECT_EQ(current.authData, json({{"public_key", "two"}}));
  // The first version still exists, but the second one replaced it as the current one, so uploads
  // to it are refused.
  EXPECT_EQ(errcodeOf(ignore(client.putRoomKeys(first, one("s", 0, 0, false)))), "M_WRONG_ROOM_KEYS_VERSION");

  const auto put = [&](std::int64_t index, std::int64_t forwards, bool verified) {
    return runUntilComplete(client.putRoomKeys(second, one("s", index, forwards, verified)));
  };
  EXPECT_EQ(put(5, 1, false).count, 1);
  // The cases build on each other, starting from index 5 with 1 forward, unverified. Index 6 is
  // refused, 4 replaces 5, then 2 forwards lose to 1 and 0 wins. The verified copy wins despite
  // index 9 and 3 forwards, and after it even an unverified index 0 is refused. So verification
  // counts first, then the lower index, then fewer forwards.
  struct Case {
    const char* name;
    std::int64_t index, forwards;
    bool verified, replaces;
  } cases[] = {
      {"a later index", 6, 0, false, false},   {"an earlier index", 4, 1, false, true},
      {"more forwards", 4, 2, false, false},   {"fewer forwards", 4, 0, false, true},
      {"verified, later", 9, 3, true, true},   {"unverified, earliest", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = runUntilComplete(client.getRoomKeysVersionCurrent()).etag;
    const auto answer = put(c.index, c.forwards, c.verified);
    EXPECT_EQ(answer.count, 1);
    // The etag changes exactly when the stored copy does, while the count stays at 1 because it is
    // the same session.
    EXPECT_EQ(answer.etag != before, c.replaces);
    const auto held = runUntilComplete(client.getRoomKeyBySessionId("!room:localhost", "s", second));
    // A refused copy differs from the held one in index or forwards, so this comparison is false
    // exactly when the old copy was kept.
    EXPECT_EQ(held.firstMessageIndex == c.index && held.forwardedCount == c.forwards, c.replaces);
  }
  EXPECT_EQ(runUntilComplete(client.getRoomKeys(second)).rooms.at("!room:localhost").sessions.size(), 1u);
  EXPECT_EQ(errcodeOf(ignore(client.getRoomKeyBySessionId("!room:localhost", "other", second))), "M_NOT_FOUND");
  EXPECT_EQ(errcodeOf(ignore(client.getRoomKeys("99"))), "M_NOT_FOUND");

  // Removing the current version makes the earlier one current again and takes the removed
  // version's keys with it.
  backup.deleteVersion(alice.id, second);
  EXPECT_EQ(runUntilComplete(client.getRoomKeysVersionCurrent()).version, first);
  EXPECT_EQ(backup.count(alice.id, second), 0u);
}

}  // namespace
}  // namespace tandrel::testing
