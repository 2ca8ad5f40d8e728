#include "matrix/src/utils/sync_update_extension.hpp"

namespace matrix {
namespace {

template <typename T>
bool nonEmpty(const std::optional<T>& value) {
  return value && !value->empty();
}

}  // namespace

bool hasRoomUpdate(const SyncUpdate& update) {
  if (nonEmpty(update.accountData)) return true;
  if (nonEmpty(update.toDevice)) return true;
  if (!update.rooms) return false;
  return nonEmpty(update.rooms->join) || nonEmpty(update.rooms->invite) ||
         nonEmpty(update.rooms->leave);
}

}  // namespace matrix
