#pragma once

// What the unread bubble of a chat-list row shows: its size, colour and
// text, from a room's counts. The row draws it (chat_list_item.hpp).

#include <cstdint>
#include <optional>
#include <string>

namespace tandrel::app {

struct UnreadBubbleLook {
  enum class Colour { error, primary, primaryContainer };
  enum class TextColour { onError, onPrimary, onPrimaryContainer };

  // 0 by 0: no bubble.
  int width = 0;
  int height = 0;
  Colour colour = Colour::primaryContainer;
  // The count (13 points, weight 500, centred); none: an empty dot.
  std::optional<std::string> text;
  TextColour textColour = TextColour::onPrimaryContainer;

  // Corner radius and inner space, whatever the counts.
  static constexpr int kHorizontalPadding = 7;
  int cornerRadius() const { return height; }

  bool operator==(const UnreadBubbleLook&) const = default;
};

struct UnreadCounts {
  std::int64_t notificationCount = 0;
  std::int64_t highlightCount = 0;
  bool markedUnread = false;
  bool invited = false;
  bool hasNewMessages = false;
};

// 20 high with a count, 14 for a dot; (height - 9) wide per digit plus 9:
// 9 notifications a 20 by 20 circle, 10 a 31 by 20 pill.
UnreadBubbleLook unreadBubbleLook(const UnreadCounts& counts);

}  // namespace tandrel::app
