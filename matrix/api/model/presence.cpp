#include "matrix/api/model/presence.hpp"

#include <utility>

namespace matrix {

Presence::Presence(std::string type, nlohmann::json content, std::string senderId)
    : BasicEventWithSender(std::move(type), std::move(content), std::move(senderId)),
      presence(PresenceContent::fromJson(this->content)) {}

Presence Presence::fromJson(const nlohmann::json& json) {
  auto event = BasicEventWithSender::fromJson(json);
  return Presence(std::move(event.type), std::move(event.content), std::move(event.senderId));
}

Presence Presence::fromJson(nlohmann::json&& json) {
  auto event = BasicEventWithSender::fromJson(std::move(json));
  return Presence(std::move(event.type), std::move(event.content), std::move(event.senderId));
}

}  // namespace matrix
