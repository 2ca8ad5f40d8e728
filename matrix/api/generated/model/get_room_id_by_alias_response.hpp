#pragma once

#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The room a room alias points to.
struct GetRoomIdByAliasResponse {
  std::optional<std::string> roomId;
  std::optional<std::vector<std::string>> servers;  // servers that know the room

  static constexpr auto fields = record::fields(
      "GetRoomIdByAliasResponse", record::optional("room_id", &GetRoomIdByAliasResponse::roomId),
      record::optional("servers", &GetRoomIdByAliasResponse::servers));

  bool operator==(const GetRoomIdByAliasResponse&) const = default;
};

}  // namespace matrix
