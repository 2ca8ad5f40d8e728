/*
 * Constructs a ToDeviceEvent by moving type, content and sender into the base class and keeping
 * the encrypted content itself.
 */
#include "matrix/src/utils/to_device_event.hpp"

#include <utility>

namespace matrix {

ToDeviceEvent::ToDeviceEvent(std::string type, nlohmann::json content, std::string senderId,
                             std::optional<nlohmann::json> encryptedContent)
    : BasicEventWithSender(std::move(type), std::move(content), std::move(senderId)),
      encryptedContent(std::move(encryptedContent)) {}

}  // namespace matrix
