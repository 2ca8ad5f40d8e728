#include "matrix/api/utils/wire_enum.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace matrix {
namespace {

enum class Shade { light, dark, darkAlias };

constexpr auto kShade = wireEnum<Shade>("Shade", {{Shade::light, "light"},
                                                  {Shade::dark, "m.dark", "dark"},
                                                  {Shade::darkAlias, "m.dark", "darkAlias"}});

TEST(WireEnumTest, LooksUpBothWays) {
  EXPECT_EQ(kShade.wire(Shade::light), "light");
  EXPECT_EQ(kShade.wire(Shade::dark), "m.dark");
  // Without a name of its own a member shows its wire string.
  EXPECT_EQ(kShade.toString(Shade::light), "Shade.light");
  EXPECT_EQ(kShade.toString(Shade::darkAlias), "Shade.darkAlias");
  EXPECT_EQ(kShade.fromWire("light"), Shade::light);
  // Two members on one wire string: the first one listed wins.
  EXPECT_EQ(kShade.fromWire("m.dark"), Shade::dark);
  for (const auto text : {"", "Light", "dark", "m.dark ", "Shade.light"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(kShade.fromWire(text).has_value());
  }
}

TEST(WireEnumTest, AValueThatIsNoMemberIsNeverSent) {
  const auto stray = static_cast<Shade>(7);
  EXPECT_THROW(kShade.wire(stray), std::invalid_argument);
  EXPECT_EQ(kShade.toString(stray), "Shade.?");
}

}  // namespace
}  // namespace matrix
