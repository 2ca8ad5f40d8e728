#include "matrix/api/generated/model/public_rooms.hpp"

#include "matrix/api/generated/model/record_json.hpp"

namespace matrix {

using namespace record_json;

PublicRoomQueryFilter PublicRoomQueryFilter::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "PublicRoomQueryFilter";
  requireObject(json, record);
  return {readRequired<std::string>(json, "generic_search_term")};
}

nlohmann::ordered_json PublicRoomQueryFilter::toJson() const {
  return {{"generic_search_term", genericSearchTerm}};
}

void PublishedRoomsChunk::readRoomFields(const nlohmann::json& json, std::string_view record) {
  requireObject(json, record);
  avatarUrl = optionalUri(json, "avatar_url");
  canonicalAlias = readOptional<std::string>(json, "canonical_alias");
  guestCanJoin = readRequired<bool>(json, "guest_can_join");
  joinRule = readOptional<std::string>(json, "join_rule");
  name = readOptional<std::string>(json, "name");
  numJoinedMembers = readRequired<std::int64_t>(json, "num_joined_members");
  roomId = readRequired<std::string>(json, "room_id");
  roomType = readOptional<std::string>(json, "room_type");
  topic = readOptional<std::string>(json, "topic");
  worldReadable = readRequired<bool>(json, "world_readable");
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
  requireObject(json, record);
  QueryPublicRoomsResponse response;
  response.chunk = requiredList(json, "chunk", [](const nlohmann::json& element) {
    return PublishedRoomsChunk::fromJson(element);
  });
  response.nextBatch = readOptional<std::string>(json, "next_batch");
  response.prevBatch = readOptional<std::string>(json, "prev_batch");
  response.totalRoomCountEstimate =
      readOptional<std::int64_t>(json, "total_room_count_estimate");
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
