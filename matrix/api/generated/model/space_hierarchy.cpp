#include "matrix/api/generated/model/space_hierarchy.hpp"

#include <algorithm>

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

SpaceRoomsChunk2 SpaceRoomsChunk2::fromJson(const nlohmann::json& json) {
  SpaceRoomsChunk2 room;
  room.readRoomFields(json, "SpaceRoomsChunk2");
  const RecordReader read(json, "SpaceRoomsChunk2");
  room.allowedRoomIds = read.optionalList<std::string>("allowed_room_ids");
  room.encryption = read.optional<std::string>("encryption");
  room.roomVersion = read.optional<std::string>("room_version");
  room.childrenState = read.requiredListOf("children_state", [](const nlohmann::json& element) {
    return record::read<ChildrenState>(element);
  });
  return room;
}

nlohmann::ordered_json SpaceRoomsChunk2::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  writeRoomFields(json);
  if (allowedRoomIds) json["allowed_room_ids"] = *allowedRoomIds;
  if (encryption) json["encryption"] = *encryption;
  if (roomVersion) json["room_version"] = *roomVersion;
  json["children_state"] = nlohmann::ordered_json::array();
  for (const auto& child : childrenState) json["children_state"].push_back(nlohmann::ordered_json(record::write<nlohmann::json>(child)));
  return json;
}

bool SpaceRoomsChunk2::sameFields(const PublishedRoomsChunk& base) const {
  // Called only for two records of this type.
  const auto& other = static_cast<const SpaceRoomsChunk2&>(base);
  // The child events have no equality of their own; their JSON stands in.
  return PublishedRoomsChunk::sameFields(other) && allowedRoomIds == other.allowedRoomIds &&
         encryption == other.encryption && roomVersion == other.roomVersion &&
         std::equal(childrenState.begin(), childrenState.end(), other.childrenState.begin(),
                    other.childrenState.end(),
                    [](const ChildrenState& a, const ChildrenState& b) {
                      return record::write<nlohmann::json>(a) == record::write<nlohmann::json>(b);
                    });
}

GetSpaceHierarchyResponse GetSpaceHierarchyResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "GetSpaceHierarchyResponse");
  GetSpaceHierarchyResponse response;
  response.nextBatch = read.optional<std::string>("next_batch");
  response.rooms = read.requiredListOf("rooms", [](const nlohmann::json& element) {
    return SpaceRoomsChunk2::fromJson(element);
  });
  return response;
}

nlohmann::ordered_json GetSpaceHierarchyResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (nextBatch) json["next_batch"] = *nextBatch;
  json["rooms"] = nlohmann::ordered_json::array();
  for (const auto& room : rooms) json["rooms"].push_back(room.toJson());
  return json;
}

}  // namespace matrix
