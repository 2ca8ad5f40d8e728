/*
 * Checks how the wallpaper values kept in a user's account data are read from JSON, written back,
 * and changed through the server. The record tests work on plain JSON, with no client. The fixture
 * tests go the whole way round: a record is placed on the fake homeserver, a sync brings it to the
 * client, the extension writes, and another sync is needed before the client shows the result.
 */
#include "app/utils/account_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/stateful_client_test.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;
using testing::runUntilComplete;

TEST(ApplicationAccountConfigRecord, OpacityOutsideZeroToOneOrNoFloatReadsAsOne) {
  struct Case {
    const char* opacity;
    double expected;
  };
  // Each text is spliced in as raw JSON, so the type matters as well as the range: the integer 0
  // reads as 1.0, while the float 0.0 is kept as 0.0. Both ends of the range are accepted.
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
  // A number, an empty string and a string that is no address all read as no address instead of
  // failing.
  for (const char* url : {"3", "\"\"", "\"no address at all\""}) {
    EXPECT_FALSE(ApplicationAccountConfig::fromJson(json::parse(std::string(R"({"wallpaper_url": )") + url + "}")).wallpaperUrl)
        << url;
  }
  // The integer 2 is dropped although 2.5 was read above: blur, like opacity, must be a JSON
  // float.
  EXPECT_FALSE(ApplicationAccountConfig::fromJson(json::parse(R"({"wallpaper_blur": 2})")).wallpaperBlur);
  // Unset values are written as null, so all three keys are present even in an empty record.
  EXPECT_EQ(ApplicationAccountConfig{}.toJson(),
            json::parse(R"({"wallpaper_url": null, "wallpaper_opacity": null, "wallpaper_blur": null})"));
}

class ApplicationAccountConfigWriteTest : public testing::StatefulClientTest {};

TEST_F(ApplicationAccountConfigWriteTest, AnUpdateKeepsTheValuesItDoesNotGiveAndSetClearsThemAll) {
  hs.setAccountData(alice, std::string(ApplicationAccountConfig::type),
                    json::parse(R"({"wallpaper_url": "mxc://x/old", "wallpaper_opacity": 0.5, "wallpaper_blur": 3.0})"));
  sync();
  // Only the opacity is given, so the address and the blur must come from the record already
  // stored.
  runUntilComplete(ApplicationAccountConfigExtension::updateApplicationAccountConfig(
      account.shared(), {.wallpaperOpacity = 0.25}));
  sync();
  const auto config = ApplicationAccountConfigExtension::applicationAccountConfig(client);
  EXPECT_EQ(config.toJson(), json::parse(R"({"wallpaper_url": "mxc://x/old", "wallpaper_opacity": 0.25, "wallpaper_blur": 3.0})"));
  // Without values, set replaces the record instead of merging into it, so the old address is
  // gone.
  runUntilComplete(ApplicationAccountConfigExtension::setApplicationAccountConfig(account.shared()));
  sync();
  EXPECT_FALSE(ApplicationAccountConfigExtension::applicationAccountConfig(client).wallpaperUrl);
}

}  // namespace
}  // namespace tandrel::app
