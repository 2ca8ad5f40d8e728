#include "engine/view.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/soup_http_client.hpp"  // violation
#include "matrix/src/client.hpp"  // violation
