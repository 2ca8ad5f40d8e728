#include "matrix/src/utils/sync_update_extension.hpp"
#include "matrix/src/database/box.hpp"  // violation
#include "engine/view.hpp"  // violation
