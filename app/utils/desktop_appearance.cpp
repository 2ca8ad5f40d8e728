/*
 * Reads the accent colour and the dark preference from the settings portal over D-Bus and keeps
 * them current. The constructor subscribes to changes and then sends one asynchronous read per
 * key; replies and signals both end in apply, which stores the value and runs the callback. Two
 * small heap objects connect GLib's callbacks to the instance: a Call for each pending read and
 * one Link for the subscription. The destructor has to cut both ties before the instance goes
 * away.
 */
#include "app/utils/desktop_appearance.hpp"

#include <cstring>
#include <string>

namespace tandrel::app {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kAccent = "accent-color";
constexpr const char* kColorScheme = "color-scheme";

// Older portals answer Read with the value wrapped twice.
GVariant* unwrap(GVariant* value) {
  // Takes its own reference, so the caller's value is untouched; the result is a reference the
  // caller must release.
  GVariant* current = g_variant_ref(value);
  while (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  return current;
}

// Travels with one pending read. onReply deletes it on every path, and the key is a copy, so it
// doesn't rely on the caller's string.
struct Call {
  DesktopAppearance* self;
  std::string key;
  bool fallback;  // already asked with the older method
};

}  // namespace

DesktopAppearance::DesktopAppearance(std::function<void()> changed) : changed_(std::move(changed)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the object stays inert: no accent, not dark, and the destructor has
  // nothing to undo.
  if (!bus_) return;
  cancellable_ = g_cancellable_new();
  link_ = new Link{this};
  // Subscribing before the first reads means a change made while they are under way is still
  // reported.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kPortal, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, &onSignal,
      link_, [](gpointer link) { delete static_cast<Link*>(link); });
  read(kAccent);
  read(kColorScheme);
}

DesktopAppearance::~DesktopAppearance() {
  if (!bus_) return;
  // Replies still on their way see the cancellation and leave `this` alone.
  g_cancellable_cancel(cancellable_);
  // Must come before unsubscribing, which lets GLib free the Link at any time afterwards. A signal
  // delivered late then finds null and is ignored.
  link_->self = nullptr;
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(cancellable_);
  g_object_unref(bus_);
}

void DesktopAppearance::read(const char* key) {
  // The call doesn't start a portal that isn't running; -1 uses the default timeout.
  g_dbus_connection_call(bus_, kPortal, kPath, kSettings, "ReadOne",
                         g_variant_new("(ss)", kNamespace, key), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_, &onReply,
                         new Call{this, key, false});
}

void DesktopAppearance::onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error) {
    // A cancelled call may outlive the instance, so call->self must not be touched until
    // cancellation is ruled out.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    const bool noReadOne = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    // Only a missing ReadOne leads to the older Read, and the flag limits this to one more
    // attempt. That attempt gets its own Call, since this one is deleted below.
    if (!cancelled && noReadOne && !call->fallback) {
      DesktopAppearance* self = call->self;
      g_dbus_connection_call(self->bus_, kPortal, kPath, kSettings, "Read",
                             g_variant_new("(ss)", kNamespace, call->key.c_str()), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, self->cancellable_, &onReply,
                             new Call{self, call->key, true});
    }
    // No portal or no such setting: none.
    delete call;
    return;
  }
  GVariant* value = nullptr;
  // Unpacking gives a new reference to the inner value, so value and reply are each released.
  g_variant_get(reply, "(v)", &value);
  call->self->apply(call->key.c_str(), value);
  g_variant_unref(value);
  g_variant_unref(reply);
  delete call;
}

void DesktopAppearance::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from parameters and need no freeing; the value is a new reference
  // and does.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  auto* self = static_cast<Link*>(data)->self;
  if (self && std::strcmp(ns, kNamespace) == 0) self->apply(key, value);
  g_variant_unref(value);
}

// Other keys in the namespace return without a callback. For the two known keys the callback runs
// even if the value is the same as before.
void DesktopAppearance::apply(const char* key, GVariant* value) {
  if (std::strcmp(key, kAccent) == 0) {
    // An unusable value clears the earlier accent instead of keeping it.
    accentColor_ = accentFromValue(value);
  } else if (std::strcmp(key, kColorScheme) == 0) {
    prefersDark_ = prefersDarkFromValue(value);
  } else {
    return;
  }
  if (changed_) changed_();
}

std::optional<Color> DesktopAppearance::accentFromValue(GVariant* value) {
  GVariant* plain = unwrap(value);
  std::optional<Color> color;
  if (g_variant_is_of_type(plain, G_VARIANT_TYPE("(ddd)"))) {
    double r = 0, g = 0, b = 0;
    g_variant_get(plain, "(ddd)", &r, &g, &b);
    // NaN fails both comparisons, so it also yields no colour.
    const auto inRange = [](double c) { return c >= 0.0 && c <= 1.0; };
    if (inRange(r) && inRange(g) && inRange(b)) color = Color{1.0, r, g, b};
  }
  g_variant_unref(plain);
  return color;
}

bool DesktopAppearance::prefersDarkFromValue(GVariant* value) {
  GVariant* plain = unwrap(value);
  // The type is checked first because reading a uint32 from a variant of another type is an error
  // in GLib; other types count as not dark.
  const bool dark = g_variant_is_of_type(plain, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(plain) == 1;
  g_variant_unref(plain);
  return dark;
}

}  // namespace tandrel::app
