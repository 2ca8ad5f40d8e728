/*
 * Turns incoming events into desktop notifications and carries out what the user does with them.
 * install() registers callbacks that reach the object through a weak pointer: new events go to
 * showLocalNotification, sync answers to cancelNotificationsOnSync and clicks to notificationTap.
 * Showing and cancelling derive the notification ID from the same client name and room ID, so one
 * can find what the other put up. The payload written when showing is parsed again on a tap to
 * find the account, room and event. setClients must have run before a tap can do anything, since
 * without accounts the tap is dropped.
 */
#include "app/utils/local_notifications.hpp"

#include <stdexcept>

#include "app/config/setting_keys.hpp"
#include "app/utils/app_lifecycle.hpp"
#include "app/utils/matrix_sdk_extensions/matrix_locals.hpp"
#include "app/utils/push_payload.hpp"
#include "l10n/desktop_locale.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/model/event_types.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/uri.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;
using Actions = QuorvelChatNotificationActions;

// Message-like events get "Mark as read" and "Mute", a call notification
// "Enter call", anything else no button.
std::vector<NotificationAction> actionsFor(const matrix::Event& event, const l10n::L10n& l10n) {
  // The enum's name becomes the button's ID, which notificationTap later turns back into the enum.
  const auto action = [](Actions id, std::string_view label) {
    return NotificationAction{std::string(nameOf(id)), std::string(label)};
  };
  // An event that has not been decrypted keeps the type m.room.encrypted, so it gets the message
  // buttons too.
  if (event.type == "m.room.message" || event.type == "m.room.encrypted" || event.type == "m.sticker") {
    return {action(Actions::markAsRead, l10n.markAsRead()), action(Actions::mute, l10n.mute())};
  }
  if (event.type == matrix::EventTypes::RtcNotification) return {action(Actions::enterCall, l10n.enterCall())};
  return {};
}

// Returns at once when there is no future to wait for. The parameter is a reference held across
// the wait, so the optional must outlive it; notificationTap passes members of a client it keeps
// alive.
async::Future<void> whenSet(const std::optional<async::SharedFuture<void>>& loaded) {
  if (loaded) co_await *loaded;
}

// The lock is held until the notification is done, so the object cannot vanish halfway; if it is
// already gone, the event is dropped.
async::Future<void> showIfAlive(std::weak_ptr<LocalNotifications> weak, std::shared_ptr<matrix::Client> client,
                                matrix::Event event) {
  if (auto self = weak.lock()) co_await self->showLocalNotification(std::move(client), std::move(event));
}

}  // namespace

// The event ID is left out of the address. A null client gives an empty client part; client name
// "main" with enterCall set gives "?client=main&action=call" after the room.
std::string notificationLocation(const NotificationTarget& target) {
  auto location = "/rooms/" + matrix::Uri::encodeComponent(target.roomId) +
                  "?client=" + matrix::Uri::encodeQueryComponent(target.client ? target.client->clientName : "");
  if (target.enterCall) location += "&action=call";
  return location;
}

LocalNotifications::LocalNotifications(Options options) : options_(std::move(options)) {}

DesktopNotifications& LocalNotifications::service() const {
  return options_.service ? *options_.service : DesktopNotifications::instance();
}

// The object must already be owned by a shared_ptr: otherwise weak_from_this() is empty and the
// handlers set here silently do nothing.
void LocalNotifications::install(MatrixState::Handlers& handlers) {
  std::weak_ptr<LocalNotifications> weak = weak_from_this();
  handlers.showLocalNotification = [weak](ClientPtr client, matrix::Event event) {
    return showIfAlive(weak, std::move(client), std::move(event));
  };
  handlers.cancelNotificationsOnSync = [weak](const matrix::SyncUpdate& update, const std::string& clientName,
                                              const std::string& userId) {
    if (auto self = weak.lock()) cancelNotificationsOnSync(update, clientName, userId, self->service());
  };
  service().initialize([weak](NotificationResponse response) {
    auto self = weak.lock();
    if (!self) return;
    // Its failures go to the uncaught-error handler.
    self->scope_.spawn([self, response] { return self->notificationTap(response); });
  });
}

async::Future<std::shared_ptr<const l10n::L10n>> LocalNotifications::catalogue() {
  if (!l10n_) l10n_ = co_await l10n::lookupDesktopL10n();
  co_return l10n_;
}

async::Future<void> LocalNotifications::showLocalNotification(ClientPtr client, matrix::Event event) {
  return scope_.run([this, client, event]() -> async::Future<void> {
    if (event.type == kCallRingType) co_return;
    // A ring of a group call opens the incoming-call dialog here once calls exist.
    auto room = event.room();
    if (!room) co_return;
    const auto active = options_.activeRoomId ? options_.activeRoomId() : std::nullopt;
    // Both conditions must hold: the open room still notifies while the app is in the background,
    // and an empty active room never equals an ID.
    if (active == room->id && AppLifecycle::instance().state() == AppLifecycleState::resumed) co_return;

    auto l10n = co_await catalogue();
    auto locals = std::make_shared<const MatrixLocals>(l10n);
    const auto title = room->getLocalizedDisplayname(*locals);
    std::string body;
    if (event.type == matrix::EventTypes::RtcNotification) {
      body = l10n->incomingCallFrom(event.senderFromMemoryOrFallback().calcDisplayname());
    } else {
      // The sender's name is asked for in rooms that are not direct chats, and also in a direct
      // chat whose last event came from this account.
      const bool withSender = !room->directChatMatrixID() ||
                              (room->lastEvent && client->userID && room->lastEvent->senderId == *client->userID);
      body = co_await event.calcLocalizedBody(locals, withSender);
    }
    const QuorvelChatPushPayload payload{client->clientName, room->id, event.eventId};
    service().show(notificationIdOf(client->clientName, room->id),
                   {.title = title, .body = body, .actions = actionsFor(event, *l10n), .payload = payload.toString()});
  });
}

void LocalNotifications::cancelNotificationsOnSync(const matrix::SyncUpdate& update, const std::string& clientName,
                                                   const std::string& userId, DesktopNotifications& service) {
  if (!update.rooms || !update.rooms->join) return;
  for (const auto& [roomId, room] : *update.rooms->join) {
    // A missing count says nothing about the room, so only an explicit zero goes on to the receipt
    // check.
    if (!room.unreadNotifications || room.unreadNotifications->notificationCount != 0) continue;
    // A zero count alone is not enough; the same answer must carry this user's own receipt. For
    // content {"$e": {"m.read": {U: {}}}} the notification goes if U is userId and stays if U is
    // someone else.
    bool ownReceipt = false;
    for (const auto& ephemeral : room.ephemeral.value_or(std::vector<matrix::BasicEvent>{})) {
      if (ephemeral.type != "m.receipt" || !ephemeral.content.is_object()) continue;
      for (const auto& [eventId, receipts] : ephemeral.content.items()) {
        if (!receipts.is_object()) continue;
        for (const char* type : {"m.read", "m.read.private"}) {
          const auto users = receipts.find(type);
          if (users != receipts.end() && users->is_object() && users->contains(userId)) ownReceipt = true;
        }
      }
    }
    if (ownReceipt) service.cancel(notificationIdOf(clientName, roomId));
  }
}

async::Future<void> LocalNotifications::notificationTap(NotificationResponse response) {
  return scope_.run([this, response]() -> async::Future<void> {
    Logs::instance().d("Notification action handler started",
                       response.type == NotificationResponse::Type::selectedNotification ? "selectedNotification"
                                                                                         : "selectedNotificationAction");
    const auto payload = QuorvelChatPushPayload::fromString(response.payload.value_or(""));
    const auto clients = clients_ ? clients_() : std::vector<ClientPtr>{};
    if (clients.empty()) co_return;
    // The first account stands in when the payload names no account or one that is not in the
    // list.
    auto client = clients.front();
    for (const auto& candidate : clients) {
      if (payload.clientName && candidate->clientName == *payload.clientName) client = candidate;
    }
    // Reads payload.roomId unchecked, so callers must have ruled out a missing room first.
    const auto open = [&](bool enterCall) {
      if (options_.openRoom) options_.openRoom({client, *payload.roomId, payload.eventId, enterCall});
    };

    if (response.type == NotificationResponse::Type::selectedNotification) {
      if (!payload.roomId) co_return;
      Logs::instance().v("Open room from notification tap", *payload.roomId);
      co_await whenSet(client->roomsLoaded);
      co_await whenSet(client->accountDataLoaded);
      // A plain click may precede the sync that brings the room, so it waits up to 30 seconds; a
      // button for an unknown room throws instead.
      if (!client->getRoomById(*payload.roomId)) {
        co_await async::timeout(client->waitForRoomInSync(*payload.roomId), kRoomWait);
      }
      open(false);
      co_return;
    }

    const auto action = notificationActionNamed(response.actionId.value_or(""));
    if (!action) throw std::runtime_error("Selected notification with action but no action ID");
    if (!payload.roomId) throw std::runtime_error("Selected notification with action but no payload");
    co_await whenSet(client->roomsLoaded);
    co_await whenSet(client->accountDataLoaded);
    co_await whenSet(client->deviceKeysLoaded);
    auto room = client->getRoomById(*payload.roomId);
    if (!room) throw std::runtime_error("Selected notification with action but unknown room " + *payload.roomId);
    switch (*action) {
      case Actions::markAsRead: {
        // Without an event in the payload, the room's last known event is marked instead.
        const auto eventId = payload.eventId ? *payload.eventId : room->lastEvent ? room->lastEvent->eventId : "";
        co_await room->setReadMarker(eventId, eventId, AppSettings::sendPublicReadReceipts.value());
        break;
      }
      case Actions::reply:
        if (!response.input || response.input->empty()) {
          throw std::runtime_error("Selected notification with reply action but without input");
        }
        co_await room->sendTextEvent(*response.input, {.parseCommands = false, .displayPendingEvent = false});
        break;
      case Actions::mute:
        // Muting keeps mentions coming through rather than silencing the room entirely.
        co_await room->setPushRuleState(matrix::PushRuleState::mentionsOnly);
        break;
      case Actions::open:
        open(false);
        break;
      case Actions::enterCall:
        open(true);
        break;
    }
  });
}

}  // namespace tandrel::app
