#pragma once

#include <nlohmann/json.hpp>

namespace matrix {

inline constexpr const char* kCuteEventMsgtype = "org.quorvelchat.cute_event";

// The three fixed message contents of the cute slash commands, sent as
// "m.room.message"; each holds exactly "msgtype", "cute_type" and a body of
// one emoji.
struct CuteEventContent {
  static nlohmann::json hug();
  static nlohmann::json googlyEyes();
  static nlohmann::json cuddle();
};

}  // namespace matrix
