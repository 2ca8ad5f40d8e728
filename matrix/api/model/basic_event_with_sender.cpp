/*
 * Hands type and content to BasicEvent and keeps the sender here, moving each string and the JSON.
 */
#include "matrix/api/model/basic_event_with_sender.hpp"

#include <utility>

namespace matrix {

BasicEventWithSender::BasicEventWithSender(std::string type, nlohmann::json content,
                                           std::string senderId)
    : BasicEvent(std::move(type), std::move(content)), senderId(std::move(senderId)) {}

}  // namespace matrix
