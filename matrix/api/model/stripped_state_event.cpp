/*
 * Builds a stripped state event: the base takes type, content and sender, and the optional state
 * key is kept here.
 */
#include "matrix/api/model/stripped_state_event.hpp"

#include <utility>

namespace matrix {

StrippedStateEvent::StrippedStateEvent(std::string type, nlohmann::json content,
                                       std::string senderId, std::optional<std::string> stateKey)
    : BasicEventWithSender(std::move(type), std::move(content), std::move(senderId)),
      stateKey(std::move(stateKey)) {}

}  // namespace matrix
