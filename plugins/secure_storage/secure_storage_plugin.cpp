/*
 * Bridges method calls on the secure storage channel to libsecret's asynchronous password
 * functions. The handler checks the arguments and starts a lookup, store or clear; each allocates
 * a Pending, returns its future at once and lets the libsecret callback complete it. The callback
 * takes ownership of the Pending, so it is freed on success and failure alike.
 */
#include "plugins/secure_storage/secure_storage_plugin.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "plugins/channel_names.hpp"
#include "plugins/plugin_arguments.hpp"

namespace tandrel::plugins {
namespace {

using nlohmann::json;

// Built once and kept for the whole run, so the pointer stays valid for calls still in flight. The
// schema name takes part in matching entries: under a changed name, secrets stored earlier are no
// longer found.
const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "net.vemko.tandrelchat";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

// One keyring call in flight: owns its attributes until libsecret answers.
struct Pending {
  // The table frees its values but not its keys, because the attribute name is a string literal
  // while the value is a copy made here.
  explicit Pending(const std::string& key)
      : attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
    g_hash_table_insert(attributes, const_cast<char*>("key"), g_strdup(key.c_str()));
  }
  ~Pending() { g_hash_table_unref(attributes); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  async::Completer<json> completer;
  GHashTable* attributes;
  bool presenceOnly = false;
};

// Takes `error`; its message never holds the secret.
std::exception_ptr keyringError(GError* error) {
  auto failure = std::make_exception_ptr(engine::ChannelException("keyring_error", error->message));
  g_error_free(error);
  return failure;
}

// Serves both "read" and "containsKey"; presenceOnly travels in the Pending because the callback
// is a plain C function pointer and cannot capture. The future is taken before the call, as the
// callback deletes the Pending.
async::Future<json> lookup(const std::string& key, bool presenceOnly) {
  auto* pending = new Pending(key);
  pending->presenceOnly = presenceOnly;
  auto answer = pending->completer.future();
  secret_password_lookupv(
      schema(), pending->attributes, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> done(static_cast<Pending*>(data));
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_finish(result, &error);
        if (error) {
          done->completer.completeError(keyringError(error));
          return;
        }
        // A missing entry is no error: it gives false for a presence check and null for a read.
        // The text is copied into the JSON value before libsecret's buffer is freed.
        json value = done->presenceOnly ? json(secret != nullptr)
                                        : (secret ? json(std::string(secret)) : json(nullptr));
        if (secret) secret_password_free(secret);
        done->completer.complete(std::move(value));
      },
      pending);
  return answer;
}

async::Future<json> remove(const std::string& key) {
  auto* pending = new Pending(key);
  auto answer = pending->completer.future();
  secret_password_clearv(
      schema(), pending->attributes, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> done(static_cast<Pending*>(data));
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);  // false without error: nothing to remove
        if (error) {
          done->completer.completeError(keyringError(error));
        } else {
          done->completer.complete(nullptr);
        }
      },
      pending);
  return answer;
}

// The label is what keyring managers show to the user; lookups go by the schema and the key
// attribute instead.
async::Future<json> store(const std::string& key, const std::string& value) {
  auto* pending = new Pending(key);
  auto answer = pending->completer.future();
  const std::string label = "TandrelChat: " + key;
  secret_password_storev(
      schema(), pending->attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
      nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> done(static_cast<Pending*>(data));
        GError* error = nullptr;
        if (secret_password_store_finish(result, &error)) {
          done->completer.complete(nullptr);
        } else {
          done->completer.completeError(
              error ? keyringError(error)
                    : std::make_exception_ptr(engine::ChannelException(
                          "keyring_error", "The keyring did not store the entry")));
        }
      },
      pending);
  return answer;
}

async::Future<json> handle(const engine::MethodCall& call) {
  if (call.method == "read") return lookup(textArgument(call, "key"), false);
  if (call.method == "containsKey") return lookup(textArgument(call, "key"), true);
  if (call.method == "delete") return remove(textArgument(call, "key"));
  if (call.method == "write") {
    // Reading the key first also proves that the arguments are an object, which the find below
    // relies on.
    auto key = textArgument(call, "key");
    const auto value = call.arguments.find("value");
    // An absent value deletes just as null does, while a number or other non-text value reaches
    // textArgument and throws.
    if (value == call.arguments.end() || value->is_null()) return remove(key);
    return store(key, textArgument(call, "value"));
  }
  return engine::notImplemented(call);
}

}  // namespace

void registerSecureStoragePlugin(engine::PluginRegistrar& registrar) {
  registrar.setMethodCallHandler(channelOf(kSecureStorage), &handle);
}

}  // namespace tandrel::plugins
