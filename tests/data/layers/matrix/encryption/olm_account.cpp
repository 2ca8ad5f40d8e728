#include "matrix/api/api.hpp"
#include "matrix/src/database/box.hpp"
#include "matrix/src/utils/canonical_json.hpp"
#include "matrix/src/room.hpp"  // violation
#include "matrix/src/client.hpp"  // violation
#include "matrix/src/timeline.hpp"  // violation
