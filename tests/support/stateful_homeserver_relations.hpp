#pragma once

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

// GET /_matrix/client/v1/rooms/{roomId}/relations/{eventId}/{relType}: every
// event of the room that relates to the event by that type, in one page.
void addRelationsEndpoint(StatefulHomeserver& hs);

}  // namespace tandrel::testing
