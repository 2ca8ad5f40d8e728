#include "matrix/api/generated/model/public_rooms.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

PublicRoomQueryFilter PublicRoomQueryFilter::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "PublicRoomQueryFilter";
  const RecordReader read(json, record);
  return {read.required<std::string>("generic_search_term")};
}

nlohmann::ordered_json PublicRoomQueryFilter::toJson() const {
  return {{"generic_search_term", genericSearchTerm}};
}

void PublishedRoomsChunk::readRoomFields(const nlohmann::json& json, std::string_view record) {
  const RecordReader read(json, record);
  avatarUrl = read.optionalUri("avatar_url");
  canonicalAlias = read.optional<std::string>("canonical_alias");
  guestCanJoin = read.required<bool>("guest_can_join");
  joinRule = read.optional<std::string>("join_rule");
  name = read.optional<std::string>("name");
  numJoinedMembers = read.required<std::int64_t>("num_joined_members");
  roomId = read.required<std::string>("room_id");
  roomType = read.optional<std::string>("room_type");
  topic = read.optional<std::string>("topic");
  worldReadable = read.required<bool>("world_readable");
}

void PublishedRoomsChunk::writeRoomFields(nlohmann::ordered_json& json) const {
  if (avatarUrl) json["avatar_url"] = avatarUrl->toString();
  if (canonicalAlias) json["canonical_alias"] = *canonicalAlias;
  json["guest_can_join"] = guestCanJoin;
  if (joinRule) json["join_rule"] = *joinRule;
  if (name) json["name"] = *name;
  json["num_joined_members"] = numJoinedMembers;
  json["room_id"] = roomId;
  if (roomType) json["room_type"] = *roomType;
  if (topic) json["topic"] = *topic;
  json["world_readable"] = worldReadable;
}

bool PublishedRoomsChunk::operator==(const PublishedRoomsChunk& other) const {
  return typeid(*this) == typeid(other) && sameFields(other);
}

bool PublishedRoomsChunk::sameFields(const PublishedRoomsChunk& other) const {
  return avatarUrl == other.avatarUrl && canonicalAlias == other.canonicalAlias &&
         guestCanJoin == other.guestCanJoin && joinRule == other.joinRule &&
         name == other.name && numJoinedMembers == other.numJoinedMembers &&
         roomId == other.roomId && roomType == other.roomType && topic == other.topic &&
         worldReadable == other.worldReadable;
}

PublishedRoomsChunk PublishedRoomsChunk::fromJson(const nlohmann::json& json) {
  PublishedRoomsChunk chunk;
  chunk.readRoomFields(json, "PublishedRoomsChunk");
  return chunk;
}

nlohmann::ordered_json PublishedRoomsChunk::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  writeRoomFields(json);
  return json;
}

QueryPublicRoomsResponse QueryPublicRoomsResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "QueryPublicRoomsResponse";
  const RecordReader read(json, record);
  QueryPublicRoomsResponse response;
  response.chunk = read.requiredListOf("chunk", [](const nlohmann::json& element) {
    return PublishedRoomsChunk::fromJson(element);
  });
  response.nextBatch = read.optional<std::string>("next_batch");
  response.prevBatch = read.optional<std::string>("prev_batch");
  response.totalRoomCountEstimate =
      read.optional<std::int64_t>("total_room_count_estimate");
  return response;
}

nlohmann::ordered_json QueryPublicRoomsResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["chunk"] = nlohmann::ordered_json::array();
  for (const auto& room : chunk) json["chunk"].push_back(room.toJson());
  if (nextBatch) json["next_batch"] = *nextBatch;
  if (prevBatch) json["prev_batch"] = *prevBatch;
  if (totalRoomCountEstimate) json["total_room_count_estimate"] = *totalRoomCountEstimate;
  return json;
}

}  // namespace matrix
