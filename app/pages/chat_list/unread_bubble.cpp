#include "app/pages/chat_list/unread_bubble.hpp"

namespace tandrel::app {

UnreadBubbleLook unreadBubbleLook(const UnreadCounts& counts) {
  const bool hasNotifications = counts.notificationCount > 0;
  const bool unread = hasNotifications || counts.markedUnread || counts.invited;
  const bool highlighted = counts.highlightCount >= 1;
  UnreadBubbleLook look;
  if (unread || counts.hasNewMessages) look.height = hasNotifications ? 20 : 14;
  if (hasNotifications || unread || counts.hasNewMessages) {
    int digits = 1;
    for (auto n = counts.notificationCount; n >= 10; n /= 10) ++digits;
    look.width = (look.height - 9) * digits + 9;
  }
  if (highlighted) {
    look.colour = UnreadBubbleLook::Colour::error;
  } else if (hasNotifications || counts.markedUnread || counts.invited) {
    look.colour = UnreadBubbleLook::Colour::primary;
  }
  if (hasNotifications || counts.markedUnread) {
    look.text = std::to_string(counts.notificationCount);
    look.textColour = highlighted          ? UnreadBubbleLook::TextColour::onError
                      : hasNotifications ? UnreadBubbleLook::TextColour::onPrimary
                                         : UnreadBubbleLook::TextColour::onPrimaryContainer;
  }
  return look;
}

}  // namespace tandrel::app
