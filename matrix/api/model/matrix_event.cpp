/*
 * Builds a full room event from its separate parts, handing type, content, sender and state key to
 * the stripped base and storing the rest itself.
 */
#include "matrix/api/model/matrix_event.hpp"

#include <utility>

namespace matrix {

// Inside an initializer's parentheses a name means the parameter, not the member of the same name,
// so the moves take from the arguments.
MatrixEvent::MatrixEvent(std::string type, nlohmann::json content, std::string senderId,
                         std::string eventId, Timestamp originServerTs,
                         std::optional<std::string> stateKey, std::optional<std::string> roomId,
                         std::optional<nlohmann::json> unsignedData,
                         std::optional<std::string> redacts)
    : StrippedStateEvent(std::move(type), std::move(content), std::move(senderId),
                         std::move(stateKey)),
      eventId(std::move(eventId)),
      roomId(std::move(roomId)),
      originServerTs(originServerTs),
      unsignedData(std::move(unsignedData)),
      redacts(std::move(redacts)) {}

}  // namespace matrix
