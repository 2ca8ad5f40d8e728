/*
 * Plays the desktop notification service on the session bus, so a test can read what its client
 * sent and answer as a user would. The constructor starts a thread that owns a private GLib
 * context, bus connection and loop; run() sets them up, serves until told to quit and tears them
 * down. Incoming calls reach onCall() on that thread, which records them under mutex_. The test's
 * thread reads copies through the accessors and sends action signals with click().
 */
#include "tests/support/fake_notification_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tandrel::testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks incoming calls against this XML before onCall() sees them: an unlisted method or
// wrong argument types are refused. A changed signature therefore has to change here and in the
// matching g_variant_get or g_variant_new format.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

FakeNotificationServer::FakeNotificationServer(std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)) {
  // Started in the body, not the initializer list, so every member exists before run() touches it.
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // Waiting here lets the other methods read context_, loop_ and bus_ without the lock: run()
  // writes them before it sets ready_.
  readyChanged_.wait(lock, [this] { return ready_; });
}

FakeNotificationServer::~FakeNotificationServer() {
  // The quit is queued as a source on the server's context instead of called from here. If the
  // thread has announced itself ready but not yet entered g_main_loop_run, the source waits for
  // the loop; a direct quit would be lost when the loop started.
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void FakeNotificationServer::run() {
  context_ = g_main_context_new();
  // Object registration captures the thread-default context, so this push must come first for
  // onCall() to be dispatched by loop_.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  // A connection of its own: the shared one dispatches on the test's loop.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  GDBusNodeInfo* node = nullptr;
  unsigned object = 0;
  if (bus_) {
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The property handlers stay null because the interface declares no properties.
    static const GDBusInterfaceVTable vtable{&FakeNotificationServer::onCall, nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that finds the name owned also finds
    // the object.
    object = g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Replace an owner left by nothing else: DO_NOT_QUEUE, so a name held
    // elsewhere fails the test instead of waiting.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // Stays 0 when the call itself fails, so that case reports a failure too.
    guint result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result != 1) ADD_FAILURE() << "The notification server's name is taken (" << result << ")";
  } else {
    ADD_FAILURE() << "No session bus: " << (error ? error->message : "?");
  }
  if (error) g_error_free(error);
  {
    // Reached on failed setup as well; otherwise the constructor would wait forever.
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  readyChanged_.notify_all();
  g_main_loop_run(loop_);
  if (bus_) {
    g_dbus_connection_unregister_object(bus_, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void FakeNotificationServer::onCall(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeNotificationServer*>(data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const auto& cap : self->capabilities_) g_variant_builder_add(&caps, "s", cap.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1.0", "1.2"));
  } else if (name == "Notify") {
    const gchar *appName, *icon, *summary, *body;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" strings are borrowed from parameters, while actions and hints are owned here and
    // released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &appName, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    Notification notification;
    notification.replacesId = replaces;
    notification.summary = summary;
    notification.body = body;
    const gchar* key = nullptr;
    const gchar* label = nullptr;
    // Actions arrive as a flat list of key and label in turn: ["default", "Open", "mute", "Mute"]
    // gives two pairs. A trailing key without a label is dropped.
    while (g_variant_iter_next(actions, "&s", &key) && g_variant_iter_next(actions, "&s", &label)) {
      notification.actions.emplace_back(key, label);
    }
    g_variant_iter_free(actions);
    const gchar* sound = nullptr;
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) notification.soundName = sound;
    // Released after the lookup's last use, since sound points into it.
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mutex_);
      auto same = std::find_if(self->shown_.begin(), self->shown_.end(),
                               [&](const Notification& n) { return replaces != 0 && n.id == replaces; });
      // With ids 5 and 6 shown, replacing 5 keeps id 5 and its position and leaves nextId_ alone.
      // Replacing 0, or an id no longer shown, takes a fresh id.
      notification.id = same != self->shown_.end() ? replaces : self->nextId_++;
      if (same != self->shown_.end()) {
        *same = notification;
      } else {
        self->shown_.push_back(notification);
      }
      // The history gains an entry for replacements too, so notified_ can be longer than shown_.
      self->notified_.push_back(notification);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notification.id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    bool wasShown = false;
    {
      std::lock_guard lock(self->mutex_);
      // Recorded even for an id that is not shown. Closing one notification twice gives two
      // entries here but one NotificationClosed signal.
      self->closed_.push_back(id);
      const auto before = self->shown_.size();
      std::erase_if(self->shown_, [&](const Notification& n) { return n.id == id; });
      wasShown = self->shown_.size() != before;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Reason 3: closed by a call to CloseNotification.
    if (wasShown) {
      g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "NotificationClosed", g_variant_new("(uu)", id, 3u),
                                    nullptr);
    }
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notified() const {
  // Returns a copy made under the lock, so the caller can walk it while the server thread keeps
  // recording.
  std::lock_guard lock(mutex_);
  return notified_;
}

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::uint32_t> FakeNotificationServer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeNotificationServer::click(std::uint32_t id, const std::string& action) {
  // Broadcast from the caller's thread. The id is not checked against shown_, and the notification
  // stays shown afterwards.
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, kName, "ActionInvoked", g_variant_new("(us)", id, action.c_str()),
                                nullptr);
}

}  // namespace tandrel::testing
