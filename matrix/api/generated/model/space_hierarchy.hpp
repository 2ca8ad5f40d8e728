#pragma once

// One page of a space's room hierarchy.

#include <optional>
#include <string>
#include <vector>

#include "matrix/api/generated/model/public_rooms.hpp"
#include "matrix/api/model/children_state.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// One room of a space hierarchy: a directory room with its space children.
// A bad child entry fails the whole read.
struct SpaceRoomsChunk2 : PublishedRoomsChunk {
  using R = SpaceRoomsChunk2;

  std::optional<std::vector<std::string>> allowedRoomIds;
  std::optional<std::string> encryption;
  std::optional<std::string> roomVersion;
  std::vector<ChildrenState> childrenState;

  static constexpr auto fields = record::extend(
      PublishedRoomsChunk::fields, "SpaceRoomsChunk2",
      record::optional("allowed_room_ids", &R::allowedRoomIds),
      record::optional("encryption", &R::encryption),
      record::optional("room_version", &R::roomVersion),
      record::required("children_state", &R::childrenState));

  nlohmann::ordered_json write() const override { return record::write(*this); }

 protected:
  bool sameFields(const PublishedRoomsChunk& other) const override;
};

struct GetSpaceHierarchyResponse {
  std::optional<std::string> nextBatch;  // token of the next page
  std::vector<SpaceRoomsChunk2> rooms;

  static constexpr auto fields = record::fields(
      "GetSpaceHierarchyResponse",
      record::optional("next_batch", &GetSpaceHierarchyResponse::nextBatch),
      record::required("rooms", &GetSpaceHierarchyResponse::rooms));

  bool operator==(const GetSpaceHierarchyResponse&) const = default;
};

}  // namespace matrix
