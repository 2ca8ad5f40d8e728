#include "uri.hpp"
#include "matrix/api/model/basic_event.hpp"
