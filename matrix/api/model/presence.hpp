#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event_with_sender.hpp"
#include "matrix/api/model/presence_content.hpp"

namespace matrix {

// An "m.presence" event of a sync answer, with its content parsed. Read as
// a BasicEventWithSender and made from it; written with the content as it
// was received.
class Presence : public BasicEventWithSender {
 public:
  Presence(std::string type, nlohmann::json content, std::string senderId);
  explicit Presence(BasicEventWithSender event);

  PresenceContent presence;
};

}  // namespace matrix
