/*
 * Pairs a channel name with a messenger and forwards calls to it. The messenger is held by plain
 * pointer and must outlive the channel; the binding's own lasts as long as the process.
 */
#include "engine/method_channel.hpp"

#include <utility>

#include "engine/binding.hpp"

namespace tandrel::engine {

MethodChannel::MethodChannel(std::string name)
    : MethodChannel(std::move(name), Binding::instance().messenger()) {}

MethodChannel::MethodChannel(std::string name, Messenger& messenger)
    : name_(std::move(name)), messenger_(&messenger) {}

async::Future<nlohmann::json> MethodChannel::invokeMethod(std::string method,
                                                          nlohmann::json arguments) const {
  return messenger_->invoke(name_, std::move(method), std::move(arguments));
}

}  // namespace tandrel::engine
