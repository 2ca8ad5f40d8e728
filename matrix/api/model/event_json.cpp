/*
 * Builds the error texts of the event codecs, so that the templates in the header need just two
 * declarations that never return.
 */
#include "matrix/api/model/event_json.hpp"

namespace matrix {

void throwNestedTooDeeply(std::string_view key) {
  throw JsonNestingError("The value for the key \"" + std::string(key) + "\" is nested deeper than " +
                  std::to_string(kMaxJsonNesting) + " levels");
}

void throwTimestampOutOfRange(std::string_view key, std::int64_t milliseconds) {
  throw TypeError("The time for the key \"" + std::string(key) + "\" is out of range: " +
                  std::to_string(milliseconds));
}

}  // namespace matrix
