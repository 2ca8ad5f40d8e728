#include "matrix/api/model/presence.hpp"

#include <utility>

namespace matrix {

Presence::Presence(std::string type, nlohmann::json content, std::string senderId)
    : BasicEventWithSender(std::move(type), std::move(content), std::move(senderId)),
      // Content that is no object reads as an empty one: presence never fails.
      presence(this->content.is_object() ? record::read<PresenceContent>(this->content)
                                         : PresenceContent{}) {}

Presence::Presence(BasicEventWithSender event)
    : Presence(std::move(event.type), std::move(event.content), std::move(event.senderId)) {}

}  // namespace matrix
