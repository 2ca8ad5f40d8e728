#include "matrix/api/generated/model/space_hierarchy.hpp"

#include <algorithm>

namespace matrix {

bool SpaceRoomsChunk2::sameFields(const PublishedRoomsChunk& base) const {
  // Called only for two records of this type.
  const auto& other = static_cast<const SpaceRoomsChunk2&>(base);
  // The child events have no equality of their own; their JSON stands in.
  return PublishedRoomsChunk::sameFields(other) && allowedRoomIds == other.allowedRoomIds &&
         encryption == other.encryption && roomVersion == other.roomVersion &&
         std::equal(childrenState.begin(), childrenState.end(), other.childrenState.begin(),
                    other.childrenState.end(),
                    [](const ChildrenState& a, const ChildrenState& b) {
                      return a.toJson() == b.toJson();
                    });
}

}  // namespace matrix
