/*
 * Writes a state event as a JSON object with "content" before "type", an order that ordered_json
 * keeps.
 */
#include "matrix/api/generated/model/state_event.hpp"

namespace matrix {

nlohmann::ordered_json StateEvent::toJson() const {
  return {{"content", content}, {"type", type}};
}

}  // namespace matrix
