#include "matrix/src/utils/to_device_event.hpp"

#include <utility>

namespace matrix {

ToDeviceEvent::ToDeviceEvent(std::string type, nlohmann::json content, std::string senderId,
                             std::optional<nlohmann::json> encryptedContent)
    : BasicEventWithSender(std::move(type), std::move(content), std::move(senderId)),
      encryptedContent(std::move(encryptedContent)) {}

ToDeviceEvent ToDeviceEvent::fromJson(const nlohmann::json& json) {
  auto event = BasicEventWithSender::fromJson(json);
  return ToDeviceEvent(std::move(event.type), std::move(event.content), std::move(event.senderId));
}

ToDeviceEvent ToDeviceEvent::fromJson(nlohmann::json&& json) {
  auto event = BasicEventWithSender::fromJson(std::move(json));
  return ToDeviceEvent(std::move(event.type), std::move(event.content), std::move(event.senderId));
}

}  // namespace matrix
