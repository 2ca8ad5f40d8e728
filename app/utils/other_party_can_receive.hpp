#pragma once

#include <exception>

namespace tandrel::app {

// Sending is refused: in an encrypted room nobody else has a device that
// could read the message.
class OtherPartyCanNotReceiveMessages : public std::exception {
 public:
  const char* what() const noexcept override { return "OtherPartyCanNotReceiveMessages"; }
};

}  // namespace tandrel::app
