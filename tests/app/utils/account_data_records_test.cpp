/*
 * Tests two account data records without a server: the bundles that group accounts, and the
 * wallpaper configuration. Both are read leniently, with wrong types treated as missing, but they
 * differ in writing: bundles leave unset keys out, while the wallpaper record writes them as null.
 * The client test puts events straight into the client's account data map, so no sync is needed
 * between a change and the next read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/utils/account_bundles.hpp"
#include "app/utils/account_config.hpp"
#include "matrix/src/client.hpp"
#include "tests/support/store_test_support.hpp"
#include "tests/support/test_client.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

TEST(AccountBundlesRecord, ReadsLenientlyAndWritesOnlyWhatIsSet) {
  // The three entries show two kinds of leniency: the bare 3 is no object and disappears, while
  // the object with a numeric name and a fractional priority stays as an entry with neither value
  // set.
  const auto read = AccountBundles::fromJson(
      json::parse(R"({"prefix": "p", "bundles": [3, {"name": "work", "priority": 2}, {"name": 7, "priority": 1.5}]})"));
  EXPECT_EQ(read.prefix, "p");
  ASSERT_TRUE(read.bundles);
  EXPECT_EQ(*read.bundles, (std::vector<AccountBundle>{{.name = "work", .priority = 2}, {}}))
      << "the number is dropped, wrong types read as missing";
  EXPECT_EQ(read.toJson(), json::parse(R"({"prefix": "p", "bundles": [{"name": "work", "priority": 2}, {}]})"));
  // An object where the list belongs counts as no bundles at all, not as a list of one.
  EXPECT_FALSE(AccountBundles::fromJson(json::parse(R"({"bundles": {"name": "x"}})")).bundles);
  // Nothing set means no keys written, so an empty object survives a round trip unchanged.
  EXPECT_EQ(AccountBundles::fromJson(json::object()).toJson(), json::object());
}

TEST(AccountBundlesRecord, WithoutBundlesTheClientIsInOneNamedAfterItsUser) {
  testing::TempDir dir;
  testing::TestClient account(dir.file("a.sqlite"));
  auto& client = account.client();
  client.userID = "@alice:example.org";
  // The fallback bundle carries priority 0 explicitly, which is not the same as a bundle whose
  // priority is unset.
  const std::vector<AccountBundle> implicit{{.name = "@alice:example.org", .priority = 0}};
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), implicit);
  const std::string type(AccountBundles::type);
  client.accountData.insert_or_assign(type, matrix::BasicEvent(type, {{"bundles", json::array()}}));
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), implicit) << "an empty list counts as none";
  // The nested braces build a list holding one object with a name. Once a real bundle exists, the
  // implicit one is no longer added, and the priority stays unset instead of becoming 0.
  client.accountData.insert_or_assign(type, matrix::BasicEvent(type, {{"bundles", {{{"name", "work"}}}}}));
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), (std::vector<AccountBundle>{{.name = "work"}}));
  client.accountData.clear();
  // Both the stored event and the user are removed, so the fallback is used again but has no user
  // ID to take its name from.
  client.userID.reset();
  EXPECT_EQ(AccountBundlesExtension::accountBundles(client), (std::vector<AccountBundle>{{.priority = 0}}))
      << "signed out: a bundle without a name";
}

TEST(ApplicationAccountConfigRecord, OpacityOutsideZeroToOneOrNoFloatReadsAsOne) {
  struct Case {
    const char* opacity;
    double expected;
  };
  // The expected value is 1.0 for everything that is not a float from 0.0 to 1.0, so the integer 0
  // gives 1.0 and not 0.0.
  for (const auto& c : {Case{"1.5", 1.0}, Case{"-0.1", 1.0}, Case{"\"x\"", 1.0}, Case{"0", 1.0}, Case{"null", 1.0},
                        Case{"0.0", 0.0}, Case{"0.35", 0.35}, Case{"1.0", 1.0}}) {
    const auto config = ApplicationAccountConfig::fromJson(json::parse(std::string(R"({"wallpaper_opacity": )") + c.opacity + "}"));
    EXPECT_EQ(config.wallpaperOpacity, c.expected) << c.opacity;
  }
  const auto missing = ApplicationAccountConfig::fromJson(json::object());
  EXPECT_EQ(missing.wallpaperOpacity, 1.0);
  EXPECT_FALSE(missing.wallpaperUrl);
  EXPECT_FALSE(missing.wallpaperBlur);
}

TEST(ApplicationAccountConfigRecord, ReadsAddressAndBlurAndWritesEveryKey) {
  const auto config = ApplicationAccountConfig::fromJson(
      json::parse(R"({"wallpaper_url": "mxc://example.org/abc", "wallpaper_blur": 2.5, "wallpaper_opacity": 0.5})"));
  ASSERT_TRUE(config.wallpaperUrl);
  EXPECT_EQ(config.wallpaperUrl->toString(), "mxc://example.org/abc");
  EXPECT_EQ(config.wallpaperBlur, 2.5);
  EXPECT_EQ(config.toJson(), json::parse(R"({"wallpaper_url": "mxc://example.org/abc", "wallpaper_opacity": 0.5, "wallpaper_blur": 2.5})"));
  // The inner quotes are part of the JSON: the first case is a number, the second an empty string,
  // the third a string that does not parse as an address.
  for (const char* url : {"3", "\"\"", "\"no address at all\""}) {
    EXPECT_FALSE(ApplicationAccountConfig::fromJson(json::parse(std::string(R"({"wallpaper_url": )") + url + "}")).wallpaperUrl)
        << url;
  }
  // Blur needs a float as well, so the integer 2 reads as missing.
  EXPECT_FALSE(ApplicationAccountConfig::fromJson(json::parse(R"({"wallpaper_blur": 2})")).wallpaperBlur);
  EXPECT_EQ(ApplicationAccountConfig{}.toJson(),
            json::parse(R"({"wallpaper_url": null, "wallpaper_opacity": null, "wallpaper_blur": null})"));
}

}  // namespace
}  // namespace tandrel::app
