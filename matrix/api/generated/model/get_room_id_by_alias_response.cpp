/*
 * Converts the answer to a room alias lookup between JSON and the typed struct. Both keys are
 * optional, so callers must check roomId before using it.
 */
#include "matrix/api/generated/model/get_room_id_by_alias_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

namespace {
constexpr std::string_view kRecord = "GetRoomIdByAliasResponse";
}  // namespace

GetRoomIdByAliasResponse GetRoomIdByAliasResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, kRecord);
  // Filled by position: the room id first, then the servers, as declared.
  return {read.optional<std::string>("room_id"),
          read.optionalList<std::string>("servers")};
}

nlohmann::ordered_json GetRoomIdByAliasResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (roomId) json["room_id"] = *roomId;
  if (servers) json["servers"] = *servers;
  return json;
}

}  // namespace matrix
