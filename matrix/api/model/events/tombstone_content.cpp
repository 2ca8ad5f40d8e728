/*
 * Reads a room's tombstone from event content, driven by the struct's field table.
 */
#include "matrix/api/model/events/tombstone_content.hpp"

#include "matrix/api/model/basic_event.hpp"

namespace matrix {

TombstoneContent parsedTombstoneContent(const BasicEvent& event) {
  return record::read<TombstoneContent>(event.content);
}

}  // namespace matrix
