#include "matrix/api/generated/model/presence_type.hpp"

namespace matrix {

std::string_view wireString(PresenceType type) {
  switch (type) {
    case PresenceType::offline: return "offline";
    case PresenceType::online: return "online";
    case PresenceType::unavailable: return "unavailable";
  }
  return "offline";
}

std::string toString(PresenceType type) { return "PresenceType." + std::string(wireString(type)); }

std::optional<PresenceType> presenceTypeFromString(std::string_view text) {
  for (auto type : {PresenceType::offline, PresenceType::online, PresenceType::unavailable}) {
    if (wireString(type) == text) return type;
  }
  return std::nullopt;
}

}  // namespace matrix
