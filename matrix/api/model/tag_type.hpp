#pragma once

#include <string_view>

namespace matrix {

// Room-tag names: the reserved ones, and which names a room may carry.
struct TagType {
  static constexpr std::string_view Favourite = "m.favourite";
  static constexpr std::string_view LowPriority = "m.lowpriority";
  static constexpr std::string_view ServerNotice = "m.server_notice";

  // Names outside the "m." namespace are free; inside it only the reserved
  // ones are valid.
  static constexpr bool isValid(std::string_view tag) {
    if (!tag.starts_with("m.")) return true;
    return tag == Favourite || tag == LowPriority || tag == ServerNotice;
  }
};

}  // namespace matrix
