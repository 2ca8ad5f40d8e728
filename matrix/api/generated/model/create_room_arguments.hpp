#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/visibility.hpp"

namespace matrix {

// The named arguments of Api::createRoom; each key is sent only when given.
struct CreateRoomArguments {
  std::optional<nlohmann::json> creationContent = std::nullopt;   // "creation_content"
  std::optional<std::vector<std::string>> invite = std::nullopt;  // "invite": user ids
  std::optional<bool> isDirect = std::nullopt;                    // "is_direct"
  std::optional<std::string> name = std::nullopt;                 // "name"
  std::optional<std::string> roomAliasName = std::nullopt;        // "room_alias_name"
  std::optional<Visibility> visibility = std::nullopt;            // "visibility"
};

}  // namespace matrix
