// A client's secret storage against the stateful homeserver: what it writes
// to the account data counts only once a sync has brought it back and the
// store has committed it.

#include <gtest/gtest.h>

#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/olm_library.hpp"
#include "matrix/src/client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/stateful_homeserver_keys.hpp"

namespace tandrel::testing {
namespace {

class ClientSecretStorageTest : public StatefulClientTest {
 protected:
  ClientSecretStorageTest() { matrix::olm::initOlmLibrary(); }

  void SetUp() override {
    runUntilComplete(client.init({}));
    ASSERT_TRUE(client.encryption());
    sync();
  }

  // The type of the last account data the client wrote.
  std::string lastWrittenType() {
    std::string type;
    for (const auto& request : hs.scripted().requests()) {
      const auto path = request.pathSegments();
      if (request.method == "PUT" && path.size() == 7 && path[5] == "account_data") type = path[6];
    }
    return type;
  }
  std::size_t writes() {
    return requestCount("PUT", {"_matrix", "client", "v3", "user", alice.id, "account_data", "*"});
  }

  FakeKeyEndpoints keys{hs};
};

TEST_F(ClientSecretStorageTest, ANewKeyIsOpenOnceItsAccountDataHasComeBackBySync) {
  auto& encryption = *client.encryption();
  auto& ssss = encryption.ssss();
  auto created = ssss.createKey();
  runUntil([&] { return writes() == 1; });
  pumpEventQueue();
  EXPECT_FALSE(created.isDone());
  // Written, but not yet committed from an answer.
  const auto written = lastWrittenType();
  EXPECT_EQ(encryption.rooms().accountData(written), std::nullopt);

  sync();
  auto opened = runUntilComplete(created);
  EXPECT_EQ("m.secret_storage.key." + opened.keyId(), written);
  EXPECT_TRUE(opened.isUnlocked());

  // A stored secret reads back from the account data after its echo, and
  // survives as a cached one.
  auto stored = opened.store("m.megolm_backup.v1", "backup key");
  runUntil([&] { return writes() == 2; });
  sync();
  runUntilComplete(stored);
  EXPECT_EQ(runUntilComplete(ssss.getCached("m.megolm_backup.v1")), "backup key");
  EXPECT_EQ(runUntilComplete(opened.getStored("m.megolm_backup.v1")), "backup key");
}

}  // namespace
}  // namespace tandrel::testing
