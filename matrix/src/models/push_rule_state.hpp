#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace matrix {

// A room's notification mode, kept as two per-room rules of the global push
// rules: an override rule that silences the room, or a room rule that leaves
// only what an override rule (a mention) lets through.
enum class PushRuleState { notify, mentionsOnly, dontNotify };

// "PushRuleState.notify" and so on.
inline std::string toString(PushRuleState state) {
  static constexpr std::array<const char*, 3> names = {"notify", "mentionsOnly", "dontNotify"};
  return std::string("PushRuleState.") + names.at(static_cast<std::size_t>(state));
}

}  // namespace matrix
