#include <glib.h>
#include "matrix/src/utils/bytes.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/http_client.hpp"  // violation
// #include "matrix/src/database/box.hpp"
#  include  <matrix/src/room.hpp>  // violation
