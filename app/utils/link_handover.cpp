/*
 * Passes a command line from one process to another over the D-Bus session bus. The holder
 * registers an object with an Open method and then takes a bus name hashed from its support
 * folder; a later start calls Open on that name until it is answered or its time is up. Both sides
 * get the name from busName(), so equal folder strings lead to the same holder.
 */
#include "app/utils/link_handover.hpp"

#include <gio/gio.h>

#include "app/utils/account_environment.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;

constexpr const char* kIntrospection =
    "<node><interface name='net.vemko.tandrelchat.Holder'>"
    "<method name='Open'><arg type='as' name='arguments' direction='in'/></method>"
    "</interface></node>";

// Owns what serve() has acquired so far; the zero and null defaults let the destructor skip steps
// that were never reached. GDBus keeps a raw pointer to this object for onCall, so the
// registration must end with it, and the bus reference is dropped only after the registration and
// the name, which depend on it.
struct Serving {
  std::function<void(std::vector<std::string>)> open;
  GDBusNodeInfo* node = nullptr;
  guint owner = 0;
  guint registration = 0;
  GDBusConnection* bus = nullptr;

  ~Serving() {
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (owner) g_bus_unown_name(owner);
    if (bus) g_object_unref(bus);
    if (node) g_dbus_node_info_unref(node);
  }
};

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
  auto* serving = static_cast<Serving*>(data);
  if (g_strcmp0(method, "Open") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  std::vector<std::string> arguments;
  GVariantIter* iter = nullptr;
  g_variant_get(parameters, "(as)", &iter);
  // The "&s" format lends a pointer into the variant, and emplace_back copies the text, so the
  // vector does not depend on the call's parameters.
  const gchar* argument = nullptr;
  while (g_variant_iter_next(iter, "&s", &argument)) arguments.emplace_back(argument);
  g_variant_iter_free(iter);
  // Answered first: the caller exits as soon as it hears back.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  Logs::instance().i("A later start handed over " + std::to_string(arguments.size()) + " arguments");
  serving->open(std::move(arguments));
}

const GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};

// One call of Open; whether the holder answered.
async::Future<bool> callOpen(GDBusConnection* bus, const std::vector<std::string>& arguments) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& argument : arguments) g_variant_builder_add(&builder, "s", argument.c_str());
  async::Completer<bool> done;
  // NO_AUTO_START keeps the bus from launching a service for an unowned name, so without a holder
  // the call fails quickly instead of using up its 5000 ms. g_variant_new takes over the builder's
  // contents, so nothing is left to clear.
  g_dbus_connection_call(
      bus, LinkHandover::busName().c_str(), LinkHandover::kObjectPath, LinkHandover::kInterface, "Open",
      g_variant_new("(as)", &builder), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the heap copy made for this call. GDBus runs the callback once, on a timeout
        // or an error too, so the copy is freed and the future completes either way.
        std::unique_ptr<async::Completer<bool>> done(static_cast<async::Completer<bool>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          Logs::instance().d(std::string("No holder answered: ") + error->message);
          g_error_free(error);
        }
        done->complete(reply != nullptr);
      },
      new async::Completer<bool>(done));
  return done.future();
}

}  // namespace

std::string LinkHandover::busName() {
  const auto folder = AccountEnvironment::current().supportFolder.string();
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
  // Sixteen hex digits of the hash give a short name free of the slashes a path has. The "h" is
  // needed because a part of a well-known bus name may not begin with a digit, as a hash can.
  std::string name = std::string("net.vemko.tandrelchat.Holder.h") + std::string(digest).substr(0, 16);
  g_free(digest);
  return name;
}

std::shared_ptr<void> LinkHandover::serve(std::function<void(std::vector<std::string>)> open) {
  auto serving = std::make_shared<Serving>();
  serving->open = std::move(open);
  GError* error = nullptr;
  serving->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!serving->bus) {
    Logs::instance().w(std::string("No session bus: later starts cannot hand their links over: ") + error->message);
    g_error_free(error);
    // A failed step still returns a handle, so the caller cannot tell from it that nothing is
    // being served; only the log does.
    return serving;
  }
  serving->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The object is registered before the name is taken, so a caller that finds the name also finds
  // Open behind it.
  serving->registration = g_dbus_connection_register_object(serving->bus, kObjectPath, serving->node->interfaces[0],
                                                            &kVTable, serving.get(), nullptr, &error);
  if (!serving->registration) {
    Logs::instance().w(std::string("Unable to offer the hand-over: ") + error->message);
    g_error_free(error);
    return serving;
  }
  serving->owner = g_bus_own_name_on_connection(serving->bus, busName().c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                nullptr, nullptr, nullptr, nullptr);
  return serving;
}

async::Future<bool> LinkHandover::handOver(std::vector<std::string> arguments, std::chrono::milliseconds patience) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    Logs::instance().w(std::string("No session bus to hand over to: ") + error->message);
    g_error_free(error);
    co_return false;
  }
  // The deadline is looked at only between calls, so at least one call is made even with no
  // patience. With 10 seconds and quick refusals that is about 40 tries; a call begun at 9.9
  // seconds that times out after 5 ends the wait near 14.9.
  const auto until = async::Clock::current()->now() + patience;
  bool answered = false;
  while (true) {
    answered = co_await callOpen(bus, arguments);
    if (answered || async::Clock::current()->now() >= until) break;
    co_await async::delay(std::chrono::milliseconds(250));
  }
  g_object_unref(bus);
  co_return answered;
}

}  // namespace tandrel::app
