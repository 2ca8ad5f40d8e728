#pragma once

// The public room directory: its query filter, one listed room and one page
// of the listing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// What to search the directory for; only the generic search term.
struct PublicRoomQueryFilter {
  std::string genericSearchTerm;

  static constexpr auto fields = record::fields(
      "PublicRoomQueryFilter",
      record::required("generic_search_term", &PublicRoomQueryFilter::genericSearchTerm));

  bool operator==(const PublicRoomQueryFilter&) const = default;
};

// One room of the public directory. UriFormatException when the avatar is no
// URI.
struct PublishedRoomsChunk {
  using R = PublishedRoomsChunk;

  std::optional<Uri> avatarUrl;
  std::optional<std::string> canonicalAlias;
  bool guestCanJoin = false;
  std::optional<std::string> joinRule;
  std::optional<std::string> name;
  std::int64_t numJoinedMembers = 0;
  std::string roomId;
  std::optional<std::string> roomType;
  std::optional<std::string> topic;
  bool worldReadable = false;

  // Records that extend this one extend this table.
  static constexpr auto fields = record::fields(
      "PublishedRoomsChunk", record::optional("avatar_url", &R::avatarUrl),
      record::optional("canonical_alias", &R::canonicalAlias),
      record::required("guest_can_join", &R::guestCanJoin),
      record::optional("join_rule", &R::joinRule), record::optional("name", &R::name),
      record::required("num_joined_members", &R::numJoinedMembers),
      record::required("room_id", &R::roomId), record::optional("room_type", &R::roomType),
      record::optional("topic", &R::topic), record::required("world_readable", &R::worldReadable));

  PublishedRoomsChunk() = default;
  PublishedRoomsChunk(const PublishedRoomsChunk&) = default;
  PublishedRoomsChunk(PublishedRoomsChunk&&) = default;
  PublishedRoomsChunk& operator=(const PublishedRoomsChunk&) = default;
  PublishedRoomsChunk& operator=(PublishedRoomsChunk&&) = default;
  virtual ~PublishedRoomsChunk() = default;

  // The record as its own type, also through a reference to this one.
  virtual nlohmann::ordered_json write() const { return record::write(*this); }

  // Equal only when of the same record type, field by field.
  bool operator==(const PublishedRoomsChunk& other) const;

 protected:
  virtual bool sameFields(const PublishedRoomsChunk& other) const;
};

// One page of the public directory.
struct QueryPublicRoomsResponse {
  using R = QueryPublicRoomsResponse;

  std::vector<PublishedRoomsChunk> chunk;
  std::optional<std::string> nextBatch;
  std::optional<std::string> prevBatch;
  std::optional<std::int64_t> totalRoomCountEstimate;

  static constexpr auto fields = record::fields(
      "QueryPublicRoomsResponse", record::required("chunk", &R::chunk),
      record::optional("next_batch", &R::nextBatch), record::optional("prev_batch", &R::prevBatch),
      record::optional("total_room_count_estimate", &R::totalRoomCountEstimate));

  bool operator==(const QueryPublicRoomsResponse&) const = default;
};

}  // namespace matrix
