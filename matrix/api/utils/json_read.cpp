#include "matrix/api/utils/json_read.hpp"

#include <string>

#include "matrix/api/utils/type_error.hpp"

namespace matrix::json_read_detail {

void throwWrongKind(std::string_view key, std::string_view expected, std::string_view actual) {
  throw TypeError("Expected \"" + std::string(expected) + "\" for the key \"" + std::string(key) +
                  "\" but got \"" + std::string(actual) + "\"");
}

}  // namespace matrix::json_read_detail
