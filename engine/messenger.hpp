#pragma once

// Named message channels between the application code and native plug-ins.
// A call carries a method name and JSON arguments and is answered
// asynchronously with a JSON result or an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::engine {

struct MethodCall {
  std::string channel;
  std::string method;
  nlohmann::json arguments;
};

// A plug-in answered a call with an error.
class ChannelException : public std::runtime_error {
 public:
  ChannelException(std::string code, const std::string& message,
                   nlohmann::json details = nullptr);
  const std::string& code() const { return code_; }
  const nlohmann::json& details() const { return details_; }

 private:
  std::string code_;
  nlohmann::json details_;
};

// Nobody handles the method on the channel (no plug-in, or a plug-in that
// does not know the method).
class MethodNotImplementedException : public std::runtime_error {
 public:
  MethodNotImplementedException(const std::string& channel, const std::string& method);
  const std::string& channel() const { return channel_; }
  const std::string& method() const { return method_; }

 private:
  std::string channel_;
  std::string method_;
};

using MethodHandler = std::function<async::Future<nlohmann::json>(const MethodCall& call)>;

// Keeps a channel's handler installed; removes it when destroyed unless a
// later registration has replaced it.
class HandlerRegistration {
 public:
  HandlerRegistration() = default;
  HandlerRegistration(HandlerRegistration&& other) noexcept;
  HandlerRegistration& operator=(HandlerRegistration&& other) noexcept;
  HandlerRegistration(const HandlerRegistration&) = delete;
  HandlerRegistration& operator=(const HandlerRegistration&) = delete;
  ~HandlerRegistration();

  void cancel();

 private:
  friend class Messenger;
  struct Table;
  HandlerRegistration(std::weak_ptr<Table> table, std::string channel, std::uint64_t id);

  std::weak_ptr<Table> table_;
  std::string channel_;
  std::uint64_t id_ = 0;
};

class Messenger {
 public:
  Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Installs the handler of `channel`, replacing an earlier one.
  [[nodiscard]] HandlerRegistration setHandler(const std::string& channel, MethodHandler handler);
  bool hasHandler(const std::string& channel) const;

  // Sends a call. The handler runs later from the main loop, never inside
  // this call; a channel without a handler fails with
  // MethodNotImplementedException.
  async::Future<nlohmann::json> invoke(std::string channel, std::string method,
                                       nlohmann::json arguments = nullptr);

 private:
  std::shared_ptr<HandlerRegistration::Table> table_;
};

// The answer of a plug-in to a method it does not know.
async::Future<nlohmann::json> notImplemented(const MethodCall& call);

}  // namespace tandrel::engine
