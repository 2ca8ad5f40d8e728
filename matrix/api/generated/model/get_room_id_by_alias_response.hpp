#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace matrix {

// The room a room alias points to.
struct GetRoomIdByAliasResponse {
  std::optional<std::string> roomId;                // "room_id"
  std::optional<std::vector<std::string>> servers;  // "servers": servers that know the room

  // TypeError when a field has the wrong kind.
  static GetRoomIdByAliasResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const GetRoomIdByAliasResponse&) const = default;
};

}  // namespace matrix
