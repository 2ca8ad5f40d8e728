/*
 * Passes four of the five arguments to StrippedStateEvent and keeps the timestamp; the base takes
 * stateKey straight after the sender.
 */
#include "matrix/api/model/children_state.hpp"

#include <utility>

namespace matrix {

ChildrenState::ChildrenState(std::string type, nlohmann::json content, std::string senderId,
                             Timestamp originServerTs, std::optional<std::string> stateKey)
    : StrippedStateEvent(std::move(type), std::move(content), std::move(senderId),
                         std::move(stateKey)),
      originServerTs(originServerTs) {}

}  // namespace matrix
