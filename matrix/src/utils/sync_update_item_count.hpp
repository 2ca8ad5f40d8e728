#pragma once

#include <cstddef>

#include "matrix/api/model/sync_update.hpp"

namespace matrix {

// The number of items an answer carries, for the timing line of its
// processing: account data, to-device and presence events, device-list
// entries, and the account data, state and timeline events of joined and
// left rooms and the invite state of invited rooms. Ephemeral events,
// summaries, unread counts, knocked rooms and key counts are not counted.
std::size_t itemCount(const SyncUpdate& update);

}  // namespace matrix
