/*
 * Compares directory rooms so that records extending the base one never equal a plain one.
 */
#include "matrix/api/generated/model/public_rooms.hpp"

#include <typeinfo>

namespace matrix {

bool PublishedRoomsChunk::operator==(const PublishedRoomsChunk& other) const {
  // typeid sees the dynamic type here because the class has virtual functions. It is tested first,
  // so an override of sameFields can rely on `other` being of its own type.
  return typeid(*this) == typeid(other) && sameFields(other);
}

bool PublishedRoomsChunk::sameFields(const PublishedRoomsChunk& other) const {
  return avatarUrl == other.avatarUrl && canonicalAlias == other.canonicalAlias &&
         guestCanJoin == other.guestCanJoin && joinRule == other.joinRule &&
         name == other.name && numJoinedMembers == other.numJoinedMembers &&
         roomId == other.roomId && roomType == other.roomType && topic == other.topic &&
         worldReadable == other.worldReadable;
}

}  // namespace matrix
