#include "matrix/api/utils/json_kind.hpp"
#include "matrix/api/utils/answer_text.hpp"  // violation
