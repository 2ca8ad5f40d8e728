// The unread bubble's size, colour and text from a room's counts.

#include "app/pages/chat_list/unread_bubble.hpp"

#include <gtest/gtest.h>

namespace tandrel::app {
namespace {

using Colour = UnreadBubbleLook::Colour;
using TextColour = UnreadBubbleLook::TextColour;

TEST(UnreadBubbleTest, CountsGiveTheBubblesSizeColourAndText) {
  struct Case {
    const char* name;
    UnreadCounts counts;
    UnreadBubbleLook look;
  };
  const Case cases[] = {
      {"read", {}, {}},
      {"nine", {.notificationCount = 9}, {20, 20, Colour::primary, "9", TextColour::onPrimary}},
      {"ten", {.notificationCount = 10}, {31, 20, Colour::primary, "10", TextColour::onPrimary}},
      {"a hundred", {.notificationCount = 100}, {42, 20, Colour::primary, "100", TextColour::onPrimary}},
      {"highlighted", {.notificationCount = 2, .highlightCount = 1}, {20, 20, Colour::error, "2", TextColour::onError}},
      {"marked unread without a count",
       {.markedUnread = true},
       {14, 14, Colour::primary, "0", TextColour::onPrimaryContainer}},
      {"invited", {.invited = true}, {14, 14, Colour::primary, std::nullopt, TextColour::onPrimaryContainer}},
      {"new messages only, muted", {.hasNewMessages = true}, {14, 14, Colour::primaryContainer, std::nullopt,
                                                              TextColour::onPrimaryContainer}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreadBubbleLook(c.counts), c.look) << c.name;
  }
  EXPECT_EQ(unreadBubbleLook({.notificationCount = 10}).cornerRadius(), 20);
}

}  // namespace
}  // namespace tandrel::app
