#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/messenger.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::engine {

// The application code's end of a plug-in channel.
class MethodChannel {
 public:
  // On the process's messenger (the engine binding's).
  explicit MethodChannel(std::string name);
  MethodChannel(std::string name, Messenger& messenger);

  const std::string& name() const { return name_; }

  // Fails with ChannelException when the plug-in reports an error and with
  // MethodNotImplementedException when nobody handles the method.
  async::Future<nlohmann::json> invokeMethod(std::string method,
                                             nlohmann::json arguments = nullptr) const;

 private:
  std::string name_;
  Messenger* messenger_;
};

}  // namespace tandrel::engine
