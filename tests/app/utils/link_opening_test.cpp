/*
 * Checks a table of addresses: web and mailto ones open by default, even with the scheme in
 * capitals, while other schemes, an address without a scheme and an empty text do not.
 */
#include "app/utils/link_opening.hpp"

#include <gtest/gtest.h>

namespace tandrel::app {
namespace {

TEST(LinkOpeningTest, TheDesktopGetsOnlyWebAndMailAddressesUntilTheLinkOpenerIsThere) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.org/a?b=1", true}, {"HTTP://EXAMPLE.ORG", true},  {"mailto:bob@example.org", true},
      {"javascript:alert(1)", false},      {"file:///etc/passwd", false}, {"matrix:u/bob:example.org", false},
      {"smb://host/share", false},         {"example.org", false},        {"", false},
  };
  for (const auto& [address, opens] : cases) EXPECT_EQ(opensByDefault(address), opens) << address;
}

}  // namespace
}  // namespace tandrel::app
