/*
 * Sends each storage request as a named method call with JSON arguments over one channel, then
 * turns the JSON answer into a typed future. The methods are no coroutines themselves: they start
 * the call and hand its future to one of three small helpers, which await it and convert the
 * result.
 */
#include "app/utils/secure_storage.hpp"

#include <utility>

#include "plugins/channel_names.hpp"

namespace tandrel::app {
namespace {

using nlohmann::json;

async::Future<std::optional<std::string>> asOptionalText(async::Future<json> answer) {
  auto value = co_await answer;
  // Null stands for no value; an answer that is neither null nor a string makes get throw.
  if (value.is_null()) co_return std::nullopt;
  co_return value.get<std::string>();
}

async::Future<bool> asBool(async::Future<json> answer) {
  auto value = co_await answer;
  co_return value.get<bool>();
}

async::Future<void> asVoid(async::Future<json> answer) { co_await answer; }

}  // namespace

SecureStorage::SecureStorage() : channel_(plugins::channelOf(plugins::kSecureStorage)) {}

SecureStorage::SecureStorage(engine::Messenger& messenger)
    : channel_(plugins::channelOf(plugins::kSecureStorage), messenger) {}

async::Future<std::optional<std::string>> SecureStorage::read(std::string key) const {
  return asOptionalText(channel_.invokeMethod("read", {{"key", std::move(key)}}));
}

async::Future<void> SecureStorage::write(std::string key, std::optional<std::string> value) const {
  // The value starts as an explicit null, so writing nothing still sends the "value" key. An empty
  // string is sent as "" and stays distinct from null.
  json arguments = {{"key", std::move(key)}, {"value", nullptr}};
  if (value) arguments["value"] = std::move(*value);
  return asVoid(channel_.invokeMethod("write", std::move(arguments)));
}

async::Future<void> SecureStorage::deleteKey(std::string key) const {
  return asVoid(channel_.invokeMethod("delete", {{"key", std::move(key)}}));
}

async::Future<bool> SecureStorage::containsKey(std::string key) const {
  return asBool(channel_.invokeMethod("containsKey", {{"key", std::move(key)}}));
}

}  // namespace tandrel::app
