#include "matrix/src/utils/async/future.hpp"
#include "matrix/api/model/basic_event.hpp"  // violation
