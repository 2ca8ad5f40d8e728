#include "matrix/src/utils/uri_extension.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

// The port and the "/base/" path make visible what a URL keeps: downloads stay below "/base/",
// while thumbnails keep the host and port but drop the path.
const std::optional<Uri> kHomeserver = Uri::parse("https://hs.example.org:8443/base/");

TEST(MxcUriTest, DownloadUrlsOfValidContentUris) {
  struct Case {
    std::string mxc;
    bool authenticated;
    std::string url;
  };
  // The authenticated flag picks the client/v1/media path over media/v3. The brackets of an IPv6
  // server name are escaped because the name becomes a path segment here.
  const std::vector<Case> cases = {
      {"mxc://srv:8448/abc", true, "https://hs.example.org:8443/base/_matrix/client/v1/media/download/srv:8448/abc"},
      {"mxc://srv/abc", false, "https://hs.example.org:8443/base/_matrix/media/v3/download/srv/abc"},
      {"mxc://1.2.3.4/A-b_9", true, "https://hs.example.org:8443/base/_matrix/client/v1/media/download/1.2.3.4/A-b_9"},
      {"mxc://[::1]:8448/abc", true,
       "https://hs.example.org:8443/base/_matrix/client/v1/media/download/%5B::1%5D:8448/abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mxcDownloadUri(c.mxc, kHomeserver, c.authenticated).toString(), c.url) << c.mxc;
  }
}

// Each of these would otherwise reach another path, or another server, with
// the access token attached.
TEST(MxcUriTest, HostileOrMalformedContentUrisGiveNoUrl) {
  // A media id may hold no dot at all, so "a.b" is refused along with "..". Among the ports, an
  // empty one, one with a letter and one of six digits are refused.
  const std::vector<std::string> hostile = {
      "mxc://srv/..",           "mxc://srv/.",          "mxc://srv/a%2Fb",       "mxc://srv/a/b",
      "mxc://srv/a?x=1",        "mxc://srv/a#f",        "mxc://srv/%2E%2E",      "mxc://srv/",
      "mxc://srv",              "mxc:///abc",           "mxc://sr v/abc",        "mxc://srv%2F../abc",
      "mxc://user@srv/abc",     "mxc://srv:/abc",       "mxc://srv:99999x/abc",  "mxc://srv:123456/abc",
      "mxc://[::1/abc",         "mxc://[zz]/abc",       "mxc://[::1]x/abc",      "mxc://srv/a.b",
      "https://srv/abc",        "",                     "mxc://../abc",          "mxc://srv/ab\ncd",
      "mxc://./abc",            "mxc://.srv/abc",       "mxc://a..b/abc",
  };
  for (const auto& mxc : hostile) {
    EXPECT_FALSE(MxcUri::parse(mxc)) << mxc;
    EXPECT_TRUE(mxcDownloadUri(mxc, kHomeserver, true).empty()) << mxc;
    EXPECT_TRUE(mxcThumbnailUri(mxc, kHomeserver, true, 10, 10).empty()) << mxc;
    EXPECT_TRUE(mxcLegacyThumbnailUri(mxc, kHomeserver, 10, 10).empty()) << mxc;
  }
}

TEST(MxcUriTest, ThumbnailUrlsKeepOnlyTheServerOfTheHomeserver) {
  // The width 99.5 comes out as the whole number 100. Below, a size that is not given leaves its
  // parameter out of the query.
  EXPECT_EQ(mxcThumbnailUri("mxc://srv/abc", kHomeserver, true, 99.5, 40, true).toString(),
            "https://hs.example.org:8443/_matrix/client/v1/media/thumbnail/srv/abc"
            "?width=100&height=40&method=scale&animated=true");
  EXPECT_EQ(mxcThumbnailUri("mxc://srv:8448/abc", kHomeserver, false).toString(),
            "https://hs.example.org:8443/_matrix/media/v3/thumbnail/srv:8448/abc?method=scale&animated=false");
  EXPECT_EQ(mxcLegacyThumbnailUri("mxc://srv/abc", kHomeserver, 32, std::nullopt).toString(),
            "https://hs.example.org:8443/_matrix/media/v3/thumbnail/srv/abc?width=32&method=scale&animated=false");
}

TEST(MxcUriTest, NoHomeserverNoUrl) {
  EXPECT_TRUE(mxcDownloadUri("mxc://srv/abc", std::nullopt, true).empty());
  EXPECT_TRUE(mxcThumbnailUri("mxc://srv/abc", std::nullopt, true).empty());
  EXPECT_TRUE(mxcLegacyThumbnailUri("mxc://srv/abc", std::nullopt).empty());
}

TEST(MxcUriTest, AuthenticatedMediaByVersionOrUnstableFeature) {
  struct Case {
    std::vector<std::string> versions;
    std::map<std::string, bool> features;
    bool supported;
  };
  // One sufficient version in the list is enough, and parts compare as numbers, so "v1.9" with
  // "v1.11" passes while "v1.10" alone does not. A feature flag counts only when it is true.
  const std::vector<Case> cases = {
      {{"v1.10"}, {}, false},
      {{"v1.9", "v1.11"}, {}, true},
      {{"v1.12"}, {}, true},
      {{"v2"}, {}, true},
      {{"v1"}, {}, false},  // missing parts count as 0: "v1" is "v1.0"
      {{"v1.10"}, {{"org.matrix.msc3916.stable", true}}, true},
      {{"v1.10"}, {{"org.matrix.msc3916.stable", false}}, false},
      {{"r0.6.1", "v1.x"}, {}, false},
      {{}, {}, false},
  };
  // Must exist before the loop, since the warning checked at the end is logged inside it.
  tandrel::testing::LogCapture logs;
  for (const auto& c : cases) {
    std::string described;
    for (const auto& v : c.versions) described += v + " ";
    EXPECT_EQ(authenticatedMediaSupported(c.versions, c.features), c.supported) << described;
  }
  EXPECT_FALSE(logs.titles(Level::warning).empty());  // "v1.x" does not parse
}

}  // namespace
}  // namespace matrix
