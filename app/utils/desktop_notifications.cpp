/*
 * Shows, updates and withdraws desktop notifications through libnotify, and passes clicks on them
 * to one handler. Each id in use has a Shown entry holding the libnotify object and the payload;
 * showing the same id again updates that object. Callbacks carry only the service and the id and
 * look the entry up afresh, so one that comes after the entry is gone does nothing. An entry ends
 * through cancel or the closed signal, and whichever removes it from the map also frees it.
 */
#include "app/utils/desktop_notifications.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <memory>

#include "app/config/setting_keys.hpp"
#include "app/utils/markup_escape.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;

// Takes over the error and frees it, so the caller must not use it afterwards; null gives a
// general text.
std::string takeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Whether the server reads markup in bodies; one that does not shows the
// text as it is sent.
bool serverReadsBodyMarkup() {
  // The server is asked once, on first use, and the answer is kept for the life of the process.
  static const bool markup = [] {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* at = caps; at; at = at->next) {
      if (g_strcmp0(static_cast<const char*>(at->data), "body-markup") == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
  }();
  return markup;
}

std::string bodyFor(const std::string& text) {
  if (!serverReadsBodyMarkup()) return text;
  // Text from the network is never markup.
  return escapeMarkup(text);
}

}  // namespace

// Owns one reference to the notification; the handler id is kept so the closed signal can be
// disconnected before that reference is dropped.
struct DesktopNotifications::Shown {
  DesktopNotifications* service;
  std::int32_t id;
  NotifyNotification* notification;
  std::string payload;
  gulong closedHandler = 0;
};

namespace {

struct ActionData {
  DesktopNotifications* service;
  std::int32_t id;
};

}  // namespace

// The instance is never deleted, so the service pointers held by callbacks stay valid until the
// process ends.
DesktopNotifications& DesktopNotifications::instance() {
  static auto* service = new DesktopNotifications();
  return *service;
}

void DesktopNotifications::initialize(TapHandler onTap) {
  // A later call still replaces the handler, even when libnotify is already set up.
  onTap_ = std::move(onTap);
  if (initialized_) return;
  initialized_ = notify_init(AppSettings::applicationName.value().c_str());
  if (!initialized_) Logs::instance().w("Unable to set up desktop notifications");
}

bool DesktopNotifications::show(std::int32_t id, const NotificationDetails& details) {
  // Tries the setup again if it failed or hasn't run. The handler is passed by value, so the
  // stored one is copied and put back.
  if (!initialized_) initialize(onTap_);
  if (!initialized_) return false;
  auto found = shown_.find(id);
  Shown* shown = found == shown_.end() ? nullptr : found->second;
  const auto body = bodyFor(details.body);
  if (shown) {
    notify_notification_update(shown->notification, details.title.c_str(), body.c_str(), nullptr);
    // The actions are added again below; without clearing, those of the previous show would remain
    // alongside the new ones.
    notify_notification_clear_actions(shown->notification);
  } else {
    shown = new Shown{this, id, notify_notification_new(details.title.c_str(), body.c_str(), nullptr), ""};
    // GLib deletes this ActionData when the handler is disconnected or the object is destroyed.
    shown->closedHandler = g_signal_connect_data(
        shown->notification, "closed", G_CALLBACK(&DesktopNotifications::onClosed), new ActionData{this, id},
        [](gpointer data, GClosure*) { delete static_cast<ActionData*>(data); }, GConnectFlags(0));
    shown_[id] = shown;
  }
  // Set on updates too, so a click reports the payload of the latest show.
  shown->payload = details.payload;
  auto* notification = shown->notification;
  notify_notification_set_timeout(notification, NOTIFY_EXPIRES_DEFAULT);
  notify_notification_set_hint_string(notification, "sound-name", "message-new-instant");
  const auto addAction = [&](const std::string& action, const std::string& label) {
    // Each action has its own ActionData, which libnotify frees through the given function.
    notify_notification_add_action(notification, action.c_str(), label.c_str(), &DesktopNotifications::onAction,
                                   new ActionData{this, id}, [](gpointer data) { delete static_cast<ActionData*>(data); });
  };
  // By the notification specification, "default" is the action invoked by clicking the
  // notification itself.
  addAction("default", kDefaultActionLabel);
  for (const auto& action : details.actions) addAction(action.id, action.label);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    Logs::instance().w("Unable to show a desktop notification", takeError(error));
    return false;
  }
  return true;
}

void DesktopNotifications::cancel(std::int32_t id) {
  auto found = shown_.find(id);
  if (found == shown_.end()) return;
  auto* shown = found->second;
  // Removed before closing, so a closed signal raised meanwhile finds no entry and can't free this
  // one a second time.
  shown_.erase(found);
  GError* error = nullptr;
  if (!notify_notification_close(shown->notification, &error)) {
    Logs::instance().w("Unable to withdraw a desktop notification", takeError(error));
  }
  g_signal_handler_disconnect(shown->notification, shown->closedHandler);
  g_object_unref(shown->notification);
  delete shown;
}

std::vector<std::int32_t> DesktopNotifications::shownIds() const {
  std::vector<std::int32_t> ids;
  for (const auto& [id, shown] : shown_) ids.push_back(id);
  return ids;
}

void DesktopNotifications::onAction(NotifyNotification*, char* action, void* data) {
  const auto* target = static_cast<ActionData*>(data);
  auto& service = *target->service;
  auto found = service.shown_.find(target->id);
  // A click that arrives after the entry was removed, or with no handler set, is dropped.
  if (found == service.shown_.end() || !service.onTap_) return;
  NotificationResponse response;
  response.payload = found->second->payload;
  if (g_strcmp0(action, "default") == 0) {
    response.type = NotificationResponse::Type::selectedNotification;
  } else {
    response.type = NotificationResponse::Type::selectedNotificationAction;
    response.actionId = action;
  }
  // The handler and the response are copies, so they stay intact if the handler cancels this
  // notification or installs another handler.
  auto handler = service.onTap_;
  UncaughtErrors::guarded([&] { handler(std::move(response)); });
}

void DesktopNotifications::onClosed(NotifyNotification* notification, void* data) {
  auto* target = static_cast<ActionData*>(data);
  auto& service = *target->service;
  auto found = service.shown_.find(target->id);
  // The id may already belong to a newer notification, so the object must match as well.
  if (found == service.shown_.end() || found->second->notification != notification) return;
  auto* shown = found->second;
  // The entry goes at once and only the freeing waits: a show with this id before the idle
  // callback runs creates a new notification.
  service.shown_.erase(found);
  // Not inside the object's own signal.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shown = static_cast<Shown*>(data);
        // Disconnecting also frees the ActionData, so it has to wait until onClosed, which reads
        // it, has returned.
        g_signal_handler_disconnect(shown->notification, shown->closedHandler);
        g_object_unref(shown->notification);
        delete shown;
        return G_SOURCE_REMOVE;
      },
      shown);
}

}  // namespace tandrel::app
