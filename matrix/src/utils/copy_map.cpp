/*
 * Returns a JSON object by value after checking its kind, with one template for the sorted and the
 * insertion-ordered type. A list or null throws TypeError naming the kind found.
 */
#include "matrix/src/utils/copy_map.hpp"

#include <string>

#include "matrix/api/utils/json_kind.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

template <typename Json>
Json copyObject(const Json& map) {
  if (!map.is_object()) {
    throw TypeError("copyMap needs a \"Map<String, dynamic>\" but got \"" +
                    std::string(jsonKindName(map)) + "\"");
  }
  return map;
}

}  // namespace

nlohmann::json copyMap(const nlohmann::json& map) { return copyObject(map); }
nlohmann::ordered_json copyMap(const nlohmann::ordered_json& map) { return copyObject(map); }

}  // namespace matrix
