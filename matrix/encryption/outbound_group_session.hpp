#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "matrix/encryption/olm/group_session.hpp"
#include "matrix/encryption/olm_manager.hpp"
#include "matrix/src/database/encryption_rows.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix::encryption {

// user id -> device id -> whether the device is left out of the room key
// (true) or was given it (false).
using DeviceMap = std::map<std::string, std::map<std::string, bool>>;

// The Megolm session this device sends one room's messages with, and whom
// its key went to.
struct OutboundGroupSession {
  DeviceMap devices;
  tandrel::async::TimePoint creationTime;
  // None when the stored pickle could not be read, or the row is of an
  // older form.
  std::shared_ptr<olm::OutboundGroupSession> outboundGroupSession;

  bool isValid() const { return outboundGroupSession != nullptr; }
  std::optional<std::uint32_t> sentMessages() const;

  // A copy with a library session of its own, to change before the store
  // has taken the change.
  OutboundGroupSession copy(const PickleKeyBytes& pickleKey) const;

  static OutboundGroupSession fromDb(const OutboundGroupSessionRow& row, const PickleKeyBytes& pickleKey,
                                     const std::string& legacyKeyText);
  OutboundGroupSessionRow toDb(const std::string& roomId, const PickleKeyBytes& pickleKey) const;
};

}  // namespace matrix::encryption
