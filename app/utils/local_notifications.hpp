#pragma once

// Desktop notifications of new messages while the program runs. The account
// state hands over each account's notification events and sync answers
// (MatrixState::Handlers); a notification carries the account, the room and
// the event, offers "Mark as read" and "Mute" (or "Enter call"), and is
// withdrawn when the user reads the room elsewhere. A click hands the room
// back to the app with its account:
//
//   auto notifications = std::make_shared<LocalNotifications>(LocalNotifications::Options{
//       .activeRoomId = [&router] { return MatrixState::activeRoomIdOf(router.location()); },
//       .openRoom = [&router](NotificationTarget target) { router.go(notificationLocation(target)); }});
//   MatrixState::Handlers handlers;
//   notifications->install(handlers);
//   auto state = std::make_shared<MatrixState>(clients, store, handlers);
//   notifications->setClients([weak = std::weak_ptr(state)] { ... clients of the state ... });

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/desktop_notifications.hpp"
#include "app/widgets/matrix_state.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
class Event;
struct SyncUpdate;
}  // namespace matrix

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

// Where a click leads: a room of an account, with the event it was about.
struct NotificationTarget {
  std::shared_ptr<matrix::Client> client;
  std::string roomId;
  std::optional<std::string> eventId;
  // The "Enter call" button: the room's call opens too.
  bool enterCall = false;
};

// "/rooms/<room id>?client=<client name>" (and "&action=call"), each part
// percent-encoded.
std::string notificationLocation(const NotificationTarget& target);

class LocalNotifications : public std::enable_shared_from_this<LocalNotifications> {
 public:
  using ClientPtr = std::shared_ptr<matrix::Client>;
  // How long a click waits for a room the account does not know yet.
  static constexpr std::chrono::seconds kRoomWait{30};
  static constexpr const char* kCallRingType = "net.vemko.tandrelchat.call_ring";

  struct Options {
    // The room of the page the user looks at, or none.
    std::function<std::optional<std::string>()> activeRoomId;
    // Leads to the room in the account (the route makes it the active one).
    std::function<void(NotificationTarget)> openRoom;
    // The service; none is the process's.
    DesktopNotifications* service = nullptr;
  };

  explicit LocalNotifications(Options options);

  // The accounts a click is matched against (the account state's).
  void setClients(std::function<std::vector<ClientPtr>()> clients) { clients_ = std::move(clients); }
  // Hands the account state its notification handlers and takes the
  // service's clicks from now on.
  void install(MatrixState::Handlers& handlers);

  // Shows the notification of one event of one account; nothing for the
  // room the user looks at while the app is in front.
  async::Future<void> showLocalNotification(ClientPtr client, matrix::Event event);
  // Withdraws the notifications of the rooms the answer says the user read
  // on another device.
  static void cancelNotificationsOnSync(const matrix::SyncUpdate& update, const std::string& clientName,
                                        const std::string& userId, DesktopNotifications& service);
  // Carries out a click or a button; its failures are thrown.
  async::Future<void> notificationTap(NotificationResponse response);

 private:
  DesktopNotifications& service() const;
  async::Future<std::shared_ptr<const l10n::L10n>> catalogue();

  Options options_;
  std::function<std::vector<ClientPtr>()> clients_;
  std::shared_ptr<const l10n::L10n> l10n_;
  async::CancellationScope scope_;
};

}  // namespace tandrel::app
