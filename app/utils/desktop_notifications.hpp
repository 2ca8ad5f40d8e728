#pragma once

// The freedesktop notification service, through libnotify. A notification
// is shown under a stable id of ours: showing again under an id still shown
// replaces it on screen, and cancelling takes the id. Clicks and buttons
// arrive at the tap handler with the payload the notification was shown
// with. libnotify's calls wait for the server's answer; a server that does
// not answer ends them after libnotify's time-out.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct _NotifyNotification NotifyNotification;

namespace tandrel::app {

struct NotificationAction {
  // Given back as the response's action id.
  std::string id;
  std::string label;
};

struct NotificationResponse {
  enum class Type { selectedNotification, selectedNotificationAction };
  Type type = Type::selectedNotification;
  std::optional<std::string> actionId;
  // Text typed into the notification; this platform's notifications take none.
  std::optional<std::string> input;
  std::optional<std::string> payload;
};

struct NotificationDetails {
  std::string title;
  // Plain text: escaped for the server's body markup here.
  std::string body;
  std::vector<NotificationAction> actions;
  std::string payload;
};

class DesktopNotifications {
 public:
  using TapHandler = std::function<void(NotificationResponse)>;
  // The label of the click on the notification itself.
  static constexpr const char* kDefaultActionLabel = "open";

  static DesktopNotifications& instance();

  // Sets up the service; a later call replaces the tap handler (none:
  // clicks are dropped).
  void initialize(TapHandler onTap = nullptr);
  // Shows `details` under `id`, replacing what is shown there. False when
  // the service refused it (the reason is logged).
  bool show(std::int32_t id, const NotificationDetails& details);
  // Withdraws what is shown under `id`, if anything.
  void cancel(std::int32_t id);
  // The ids shown and not yet withdrawn or closed.
  std::vector<std::int32_t> shownIds() const;

 private:
  struct Shown;
  static void onAction(NotifyNotification* notification, char* action, void* data);
  static void onClosed(NotifyNotification* notification, void* data);

  bool initialized_ = false;
  TapHandler onTap_;
  std::map<std::int32_t, Shown*> shown_;
};

}  // namespace tandrel::app
