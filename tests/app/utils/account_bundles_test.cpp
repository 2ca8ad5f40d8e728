/*
 * Checks how account bundles are parsed from and written to JSON, which bundles a client counts as
 * being in, and what adding or removing one sends to the homeserver. The first two tests work on
 * local data alone, the second by setting the client's account data directly. The last goes
 * through the fake homeserver: a sync brings in account data, a change goes out as a PUT, and the
 * recorded request is compared as a whole object.
 */
#include "app/utils/account_bundles.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrix/src/client.hpp"
#include "tests/support/stateful_client_test.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;
using testing::runUntilComplete;

TEST(AccountBundlesRecord, ReadsLenientlyAndWritesOnlyWhatIsSet) {
  // The third entry keeps its place though both its fields have the wrong type, so three entries
  // give two bundles, the second one empty.
  const auto read = AccountBundles::fromJson(
      json::parse(R"({"prefix": "p", "bundles": [3, {"name": "work", "priority": 2}, {"name": 7, "priority": 1.5}]})"));
  EXPECT_EQ(read.prefix, "p");
  ASSERT_TRUE(read.bundles);
  EXPECT_EQ(*read.bundles, (std::vector<AccountBundle>{{.name = "work", .priority = 2}, {}}))
      << "the number is dropped, wrong types read as missing";
  EXPECT_EQ(read.toJson(), json::parse(R"({"prefix": "p", "bundles": [{"name": "work", "priority": 2}, {}]})"));
  EXPECT_FALSE(AccountBundles::fromJson(json::parse(R"({"bundles": {"name": "x"}})")).bundles);
  EXPECT_EQ(AccountBundles::fromJson(json::object()).toJson(), json::object());
}

TEST(AccountBundlesRecord, WithoutBundlesTheClientIsInOneNamedAfterItsUser) {
  testing::TempDir dir;
  testing::TestClient account(dir.file("a.sqlite"));
  auto& client = account.client();
  client.userID = "@alice:example.org";
  const std::vector<AccountBundle> implicit{{.name = "@alice:example.org", .priority = 0}};
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), implicit);
  const std::string type(AccountBundles::type);
  client.accountData.insert_or_assign(type, matrix::BasicEvent(type, {{"bundles", json::array()}}));
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), implicit) << "an empty list counts as none";
  // The innermost braces make an object and the pair around them a list of one; with a pair fewer,
  // nlohmann would build a plain object.
  client.accountData.insert_or_assign(type, matrix::BasicEvent(type, {{"bundles", {{{"name", "work"}}}}}));
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), (std::vector<AccountBundle>{{.name = "work"}}));
  client.accountData.clear();
  client.userID.reset();
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), (std::vector<AccountBundle>{{.priority = 0}}))
      << "signed out: a bundle without a name";
}

class AccountBundlesWriteTest : public testing::StatefulClientTest {
 protected:
  // Searches from the newest request back, so after several writes the last one counts; null means
  // none was sent. In /_matrix/client/v3/user/{userId}/account_data/{type} the type is segment 6,
  // and the size check keeps that index in range.
  json written() {
    const auto& requests = hs.scripted().requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const auto path = it->pathSegments();
      if (it->method == "PUT" && path.size() == 7 && path[6] == AccountBundles::type) return it->bodyJson();
    }
    return nullptr;
  }
};

TEST_F(AccountBundlesWriteTest, PuttingIntoABundleAndTakingOutWritesTheWholeObject) {
  sync();
  runUntilComplete(AccountBundlesExtension::removeFromAccountBundle(account.shared(), "work"));
  EXPECT_EQ(written(), nullptr) << "nothing to take out of";
  runUntilComplete(AccountBundlesExtension::setAccountBundle(account.shared(), "work"));
  EXPECT_EQ(written(), json::parse(R"({"bundles": [{"name": "work"}]})")) << "no longer in the implicit bundle";

  // The prefix and the "home" bundle are there to show that a change to "work" carries the rest of
  // the object along.
  hs.setAccountData(alice, std::string(AccountBundles::type),
                    json::parse(R"({"prefix": "p", "bundles": [{"name": "work", "priority": 3}, {"name": "home"}]})"));
  sync();
  runUntilComplete(AccountBundlesExtension::setAccountBundle(account.shared(), "work"));
  EXPECT_EQ(written(), json::parse(R"({"prefix": "p", "bundles": [{"name": "work"}, {"name": "home"}]})"))
      << "already in it: its priority cleared";
  runUntilComplete(AccountBundlesExtension::removeFromAccountBundle(account.shared(), "work"));
  EXPECT_EQ(written(), json::parse(R"({"prefix": "p", "bundles": [{"name": "home"}]})"));
}

}  // namespace
}  // namespace tandrel::app
