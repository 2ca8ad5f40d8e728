#include "matrix/api/generated/model/get_room_id_by_alias_response.hpp"

#include "matrix/api/generated/model/record_json.hpp"

namespace matrix {

namespace {
constexpr std::string_view kRecord = "GetRoomIdByAliasResponse";
}  // namespace

GetRoomIdByAliasResponse GetRoomIdByAliasResponse::fromJson(const nlohmann::json& json) {
  using namespace record_json;
  requireObject(json, kRecord);
  return {readOptional<std::string>(json, "room_id"),
          optionalTexts(json, "servers")};
}

nlohmann::ordered_json GetRoomIdByAliasResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (roomId) json["room_id"] = *roomId;
  if (servers) json["servers"] = *servers;
  return json;
}

}  // namespace matrix
