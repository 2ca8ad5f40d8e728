#pragma once

// Room actions on the stateful homeserver: forget, ban, kick and unban,
// installed through its extension hooks.

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

void installActionEndpoints(StatefulHomeserver& hs);

}  // namespace tandrel::testing
