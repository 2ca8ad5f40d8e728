#pragma once

// The public room directory: its query filter, one listed room and one page
// of the listing.

#include <cstdint>
#include <typeinfo>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

// What to search the directory for; only the generic search term.
struct PublicRoomQueryFilter {
  std::string genericSearchTerm;  // "generic_search_term", always written

  static PublicRoomQueryFilter fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const PublicRoomQueryFilter&) const = default;
};

// One room of the public directory.
struct PublishedRoomsChunk {
  std::optional<Uri> avatarUrl;              // "avatar_url"
  std::optional<std::string> canonicalAlias;  // "canonical_alias"
  bool guestCanJoin = false;                 // "guest_can_join"
  std::optional<std::string> joinRule;       // "join_rule"
  std::optional<std::string> name;           // "name"
  std::int64_t numJoinedMembers = 0;         // "num_joined_members"
  std::string roomId;                        // "room_id"
  std::optional<std::string> roomType;       // "room_type"
  std::optional<std::string> topic;          // "topic"
  bool worldReadable = false;                // "world_readable"

  PublishedRoomsChunk() = default;
  PublishedRoomsChunk(const PublishedRoomsChunk&) = default;
  PublishedRoomsChunk(PublishedRoomsChunk&&) = default;
  PublishedRoomsChunk& operator=(const PublishedRoomsChunk&) = default;
  PublishedRoomsChunk& operator=(PublishedRoomsChunk&&) = default;
  virtual ~PublishedRoomsChunk() = default;

  // TypeError when a required field is missing or a field has the wrong
  // kind; UriFormatException when the avatar is no URI.
  static PublishedRoomsChunk fromJson(const nlohmann::json& json);
  virtual nlohmann::ordered_json toJson() const;

  // Equal only when of the same record type, field by field.
  bool operator==(const PublishedRoomsChunk& other) const;

 protected:
  virtual bool sameFields(const PublishedRoomsChunk& other) const;
  // The ten fields, for records that extend this one.
  void readRoomFields(const nlohmann::json& json, std::string_view record);
  void writeRoomFields(nlohmann::ordered_json& json) const;
};

// One page of the public directory.
struct QueryPublicRoomsResponse {
  std::vector<PublishedRoomsChunk> chunk;              // "chunk"
  std::optional<std::string> nextBatch;                // "next_batch"
  std::optional<std::string> prevBatch;                // "prev_batch"
  std::optional<std::int64_t> totalRoomCountEstimate;  // "total_room_count_estimate"

  static QueryPublicRoomsResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const QueryPublicRoomsResponse&) const = default;
};

}  // namespace matrix
