/*
 * Drives the secret storage channel from the app's wrapper through the messenger to the plug-in's
 * handlers and on to the keyring. Results are read back the same way, and in the main round trip
 * also through libsecret directly, so a fault shared by writing and reading would still show. The
 * handlers have to be registered before a call and still be there during clean-up, which itself
 * deletes through the channel.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "app/utils/secure_storage.hpp"
#include "engine/messenger.hpp"
#include "engine/plugin_registrar.hpp"
#include "plugins/secure_storage/secure_storage_plugin.hpp"
#include "tests/support/async_test.hpp"

// Runs against the real keyring daemon of the private test session.
namespace tandrel::plugins {
namespace {

using testing::runUntilComplete;

// Looks the entry up without the plug-in, as another program would.
std::optional<std::string> lookupDirectly(const std::string& key) {
  // Zero-initialised because libsecret reads the attribute list up to the first entry without a
  // name; only slot 0 is filled.
  SecretSchema schema{};
  schema.name = "net.vemko.tandrelchat";
  // With no flags set, the schema name takes part in the match, so an entry stored under another
  // name is not found.
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // The trailing nullptr ends the variadic attribute pairs. A null result without an error means
  // that no entry matched.
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "key", key.c_str(), nullptr);
  if (error) {
    // Recorded as a failure because the nullopt returned next would otherwise satisfy a test that
    // expects the entry to be absent.
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  // Copied first, since libsecret's buffer is released on the next line.
  std::string value(secret);
  secret_password_free(secret);
  return value;
}

class SecureStoragePluginTest : public ::testing::Test {
 protected:
  void SetUp() override { registerSecureStoragePlugin(*registrar); }
  // Runs after failed tests too, and also when the key is already gone, which the delete accepts.
  void TearDown() override { runUntilComplete(storage.deleteKey(key)); }

  engine::Messenger messenger;
  std::unique_ptr<engine::PluginRegistrar> registrar =
      std::make_unique<engine::PluginRegistrar>("secure_storage", messenger, nullptr);
  app::SecureStorage storage{messenger};
  // Test processes run side by side on one keyring.
  std::string key = "test_" + std::to_string(getpid()) + "_" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(SecureStoragePluginTest, StoresReadsReplacesAndDeletesASecret) {
  EXPECT_FALSE(runUntilComplete(storage.containsKey(key)));
  EXPECT_EQ(runUntilComplete(storage.read(key)), std::nullopt);

  runUntilComplete(storage.write(key, "s3cret"));
  EXPECT_TRUE(runUntilComplete(storage.containsKey(key)));
  EXPECT_EQ(runUntilComplete(storage.read(key)), "s3cret");
  EXPECT_EQ(lookupDirectly(key), "s3cret") << "not in the keyring under the app's schema";

  // Spaces, a line break and a three-byte UTF-8 character have to survive the round trip, and the
  // new value has to replace the old one under the same key.
  const std::string second = "zweites Geheimnis \xe2\x9c\x93\nmit Zeilen";
  runUntilComplete(storage.write(key, second));
  EXPECT_EQ(runUntilComplete(storage.read(key)), second);

  runUntilComplete(storage.deleteKey(key));
  EXPECT_FALSE(runUntilComplete(storage.containsKey(key)));
  EXPECT_EQ(runUntilComplete(storage.read(key)), std::nullopt);
  EXPECT_EQ(lookupDirectly(key), std::nullopt);
  runUntilComplete(storage.deleteKey(key));  // nothing left to delete is fine
}

TEST_F(SecureStoragePluginTest, WritingNothingDeletes) {
  runUntilComplete(storage.write(key, "value"));
  // An empty optional as the value acts as a delete, not as storing an empty secret.
  runUntilComplete(storage.write(key, std::nullopt));
  EXPECT_FALSE(runUntilComplete(storage.containsKey(key)));
}

TEST_F(SecureStoragePluginTest, KeysAreSeparateEntries) {
  // Begins with the whole of the first key, so a lookup or delete that matched by prefix would
  // show. TearDown only knows the first key; this one is deleted in the test.
  const std::string other = key + "_other";
  runUntilComplete(storage.write(key, "one"));
  runUntilComplete(storage.write(other, "two"));
  runUntilComplete(storage.deleteKey(other));
  EXPECT_EQ(runUntilComplete(storage.read(key)), "one");
  EXPECT_EQ(runUntilComplete(storage.read(other)), std::nullopt);
}

TEST_F(SecureStoragePluginTest, RejectsMalformedCallsAndUnknownMethods) {
  const auto channel = "tandrel/secure_storage";
  // Three shapes: no arguments object, a key that is not a string, and an object without a key.
  for (const auto& arguments : {nlohmann::json(nullptr), nlohmann::json{{"key", 5}},
                                nlohmann::json{{"name", "x"}}}) {
    // A try block instead of EXPECT_THROW, because the error code is checked as well as the type.
    try {
      runUntilComplete(messenger.invoke(channel, "read", arguments));
      ADD_FAILURE() << "accepted " << arguments.dump();
    } catch (const engine::ChannelException& e) {
      EXPECT_EQ(e.code(), "bad_arguments");
    }
  }
  // The key is valid here, so the rejection comes from the numeric value.
  EXPECT_THROW(runUntilComplete(messenger.invoke(channel, "write", {{"key", key}, {"value", 3}})),
               engine::ChannelException);
  // An unknown method is told apart from bad arguments by its exception type.
  EXPECT_THROW(runUntilComplete(messenger.invoke(channel, "readAll")),
               engine::MethodNotImplementedException);
}

TEST_F(SecureStoragePluginTest, TheChannelCloseswithItsRegistrar) {
  // Destroying the registrar takes its handler off the messenger, so the same wrapper now gets the
  // error of an unimplemented method.
  registrar.reset();
  EXPECT_THROW(runUntilComplete(storage.read(key)), engine::MethodNotImplementedException);
  // Registered again because TearDown deletes the key through this channel and would throw without
  // a handler.
  registrar = std::make_unique<engine::PluginRegistrar>("secure_storage", messenger, nullptr);
  registerSecureStoragePlugin(*registrar);
}

}  // namespace
}  // namespace tandrel::plugins
