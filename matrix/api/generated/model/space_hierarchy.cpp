#include "matrix/api/generated/model/space_hierarchy.hpp"

namespace matrix {

bool SpaceRoomsChunk2::sameFields(const PublishedRoomsChunk& base) const {
  // Called only for two records of this type.
  const auto& other = static_cast<const SpaceRoomsChunk2&>(base);
  return PublishedRoomsChunk::sameFields(other) && allowedRoomIds == other.allowedRoomIds &&
         encryption == other.encryption && roomVersion == other.roomVersion &&
         childrenState == other.childrenState;
}

}  // namespace matrix
