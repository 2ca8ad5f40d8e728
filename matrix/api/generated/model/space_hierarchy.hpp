#pragma once

// One page of a space's room hierarchy.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/public_rooms.hpp"
#include "matrix/api/model/children_state.hpp"

namespace matrix {

// One room of a space hierarchy: a directory room with its space children.
struct SpaceRoomsChunk2 : PublishedRoomsChunk {
  std::optional<std::vector<std::string>> allowedRoomIds;  // "allowed_room_ids"
  std::optional<std::string> encryption;                   // "encryption"
  std::optional<std::string> roomVersion;                  // "room_version"
  std::vector<ChildrenState> childrenState;                // "children_state"

  // TypeError when a required field is missing or a field has the wrong
  // kind; a bad child entry fails the whole read.
  static SpaceRoomsChunk2 fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const override;

 protected:
  bool sameFields(const PublishedRoomsChunk& other) const override;
};

struct GetSpaceHierarchyResponse {
  std::optional<std::string> nextBatch;  // "next_batch": token of the next page
  std::vector<SpaceRoomsChunk2> rooms;   // "rooms"

  static GetSpaceHierarchyResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const GetSpaceHierarchyResponse&) const = default;
};

}  // namespace matrix
