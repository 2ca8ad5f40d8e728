#include "matrix/src/utils/http_client.hpp"
#include "matrix/api/model/matrix_exception.hpp"
