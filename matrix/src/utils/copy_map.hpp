#pragma once

#include <nlohmann/json.hpp>

namespace matrix {

// A deep copy of a JSON object, for values read back from the store. Keys of
// JSON objects are always text, so every nested object copies; only a value
// that is not an object at all fails, with TypeError.
nlohmann::json copyMap(const nlohmann::json& map);
nlohmann::ordered_json copyMap(const nlohmann::ordered_json& map);

}  // namespace matrix
