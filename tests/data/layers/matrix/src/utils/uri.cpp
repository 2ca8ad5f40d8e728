#include "uri.hpp"
#include "to_device_event.hpp"  // violation
