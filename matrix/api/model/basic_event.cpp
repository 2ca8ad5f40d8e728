/*
 * Builds an event by moving both by-value arguments into its members.
 */
#include "matrix/api/model/basic_event.hpp"

#include <utility>

namespace matrix {

BasicEvent::BasicEvent(std::string type, nlohmann::json content)
    : type(std::move(type)), content(std::move(content)) {}

}  // namespace matrix
