#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/messenger.hpp"

namespace tandrel::plugins {

// The text argument `name` of a call; a missing or non-text value is the
// caller's error.
inline std::string textArgument(const engine::MethodCall& call, std::string_view name) {
  if (call.arguments.is_object()) {
    if (auto it = call.arguments.find(name); it != call.arguments.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  throw engine::ChannelException(
      "bad_arguments", "\"" + call.method + "\" needs the text argument \"" + std::string(name) + "\"");
}

}  // namespace tandrel::plugins
