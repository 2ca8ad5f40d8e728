/*
 * Checks how the desktop's accent colour and dark preference are read over D-Bus from the settings
 * portal and followed as they change. A fake portal takes the portal's name on the session bus,
 * answers reads from a table and sends change signals. The tests run the main loop until a counter
 * of change callbacks reaches the expected number, then look at the values. The fake gives its
 * name back when it is destroyed, so a test can also run without a portal.
 */
#include "app/utils/desktop_appearance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/async_test.hpp"

namespace tandrel::app {
namespace {

// GDBus holds calls and replies against this description: ReadOne takes two strings and has to
// answer with one variant, which is the shape onCall returns.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

// The settings portal on the test session's bus, answering from a table.
class FakePortal {
 public:
  FakePortal() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Only the method handler is set, as the interface has no properties to read or write.
    static const GDBusInterfaceVTable vtable{&FakePortal::onCall, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    // The object is registered before the name is requested, so a caller that finds the name also
    // finds the object. The call waits for the bus to answer, so the request is settled before the
    // constructor returns.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  ~FakePortal() {
    // The name goes first, so that no new read is routed here; then the object, whose handler
    // holds a pointer to this fake; then the description and the values. The connection is
    // released last because the steps before it still use it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(node_);
    for (auto& [key, value] : values) g_variant_unref(value);
    g_object_unref(bus_);
  }

  void set(const std::string& key, GVariant* value) {
    // The table owns one reference to each value, so the old one is given up before its place is
    // taken.
    if (auto it = values.find(key); it != values.end()) g_variant_unref(it->second);
    // Sinking takes over the floating reference of a freshly built value, so callers can pass the
    // result of g_variant_new directly.
    values[key] = g_variant_ref_sink(value);
  }

  void change(const std::string& key, GVariant* value) {
    set(key, value);
    // The table is updated first, so a read made in answer to the signal already finds the new
    // value. After set() the value is no longer floating, so the signal's tuple takes a reference
    // of its own and the table's stays valid.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", key.c_str(), value),
                                  nullptr);
  }

  std::map<std::string, GVariant*> values;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // With & the two strings point into parameters and must not be freed. Only the key is looked
    // up; the namespace plays no part in the answer.
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    auto it = self->values.find(key);
    if (it == self->values.end()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    // The stored value is boxed in a variant, which takes its own reference, so the table can
    // serve the same value again.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", it->second));
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* node_;
  unsigned object_;
};

// Waits for an answer to a read sent now: the bus keeps the order, so every
// read sent before it has been answered too.
void roundTrip() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool answered = false;
  // An error counts as an answer too: the callback runs when the key is unknown and when nobody
  // owns the portal's name. NO_AUTO_START keeps the bus from launching a portal just for this
  // call.
  g_dbus_connection_call(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "x"),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        *static_cast<bool*>(data) = true;
      },
      &answered);
  testing::runUntil([&] { return answered; });
  g_object_unref(bus);
}

TEST(DesktopAppearanceTest, ReadsAccentAndSchemeAndFollowsChanges) {
  FakePortal portal;
  portal.set("accent-color", g_variant_new("(ddd)", 0.2, 0.4, 0.6));
  portal.set("color-scheme", g_variant_new_uint32(1));
  int changes = 0;
  DesktopAppearance appearance([&] { ++changes; });
  // The two first reads tell one change each, so both values have arrived once the count is 2.
  testing::runUntil([&] { return changes == 2; });
  EXPECT_EQ(appearance.accentColor(), (Color{1.0, 0.2, 0.4, 0.6}));
  EXPECT_TRUE(appearance.prefersDark());

  // A colour outside 0..1 is the portal's way to say there is none.
  portal.change("accent-color", g_variant_new("(ddd)", -1.0, -1.0, -1.0));
  testing::runUntil([&] { return changes == 3; });
  EXPECT_EQ(appearance.accentColor(), std::nullopt);
  portal.change("color-scheme", g_variant_new_uint32(2));
  testing::runUntil([&] { return changes == 4; });
  EXPECT_FALSE(appearance.prefersDark());
}

TEST(DesktopAppearanceTest, WithoutPortalOrSettingThereIsNone) {
  {
    int changes = 0;
    DesktopAppearance appearance([&] { ++changes; });
    // Without this wait the count would be 0 merely because no reply had come yet.
    roundTrip();
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(appearance.accentColor(), std::nullopt);
    EXPECT_FALSE(appearance.prefersDark());
  }
  FakePortal portal;  // knows no setting
  int changes = 0;
  DesktopAppearance appearance([&] { ++changes; });
  // Destroyed while its reads are on their way: the replies find it gone.
  auto early = std::make_unique<DesktopAppearance>([&] { ++changes; });
  early.reset();
  roundTrip();
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(appearance.accentColor(), std::nullopt);
}

TEST(DesktopAppearanceTest, ValuesAreReadWhateverTheirWrapping) {
  GVariant* accent = g_variant_ref_sink(g_variant_new("(ddd)", 1.0, 0.0, 0.5));
  GVariant* twice = g_variant_ref_sink(g_variant_new_variant(g_variant_new_variant(g_variant_ref(accent))));
  GVariant* wrongType = g_variant_ref_sink(g_variant_new_string("#ff0000"));
  GVariant* dark = g_variant_ref_sink(g_variant_new_variant(g_variant_new_uint32(1)));
  GVariant* darkAsInt = g_variant_ref_sink(g_variant_new_int32(1));
  // The three numbers become red, green and blue, with alpha set to 1.0. Two variants around them
  // change nothing, while a string gives no colour. The dark preference is taken from an unsigned
  // 1 but not from a signed one.
  EXPECT_EQ(DesktopAppearance::accentFromValue(accent), (Color{1.0, 1.0, 0.0, 0.5}));
  EXPECT_EQ(DesktopAppearance::accentFromValue(twice), (Color{1.0, 1.0, 0.0, 0.5}));
  EXPECT_EQ(DesktopAppearance::accentFromValue(wrongType), std::nullopt);
  EXPECT_TRUE(DesktopAppearance::prefersDarkFromValue(dark));
  EXPECT_FALSE(DesktopAppearance::prefersDarkFromValue(darkAsInt));
  // The values were sunk when made, so the test holds a reference to each and gives it back here.
  for (GVariant* v : {accent, twice, wrongType, dark, darkAsInt}) g_variant_unref(v);
}

}  // namespace
}  // namespace tandrel::app
