/*
 * Checks the arithmetic that turns a view's rectangle into distances from an overlay's four sides.
 */
#include "app/utils/popup_position.hpp"

#include <gtest/gtest.h>

namespace tandrel::app {
namespace {

// Right is 500 - 140 = 360 and bottom 500 - 260 = 240.
TEST(PopupPositionTest, DistancesFromEachSideOfTheOverlay) {
  EXPECT_EQ(relativeTo({110, 220, 30, 40}, {100, 200, 400, 300}), (RelativeRect{10, 20, 360, 240}));
  // A view reaching past the overlay gives negative distances.
  EXPECT_EQ(relativeTo({90, 480, 50, 40}, {100, 200, 400, 300}), (RelativeRect{-10, 280, 360, -20}));
}

// The row is {10, 20, 90, 240}; top drops by 65, right grows by 50.
TEST(PopupPositionTest, AMenuOverAnElementStartsAboveItAndEndsShortOfItsRightEdge) {
  const auto row = relativeTo({110, 220, 300, 40}, {100, 200, 400, 300});
  EXPECT_EQ(menuAnchorOver(row), (RelativeRect{10, -45, 140, 240}));
}

}  // namespace
}  // namespace tandrel::app
