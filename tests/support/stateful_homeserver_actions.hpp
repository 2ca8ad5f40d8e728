#pragma once

// Room actions on the stateful homeserver: forget, ban, kick, unban and the
// writes of global account data, installed through its extension hooks.

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

void installActionEndpoints(StatefulHomeserver& hs);

}  // namespace tandrel::testing
