#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/encryption/olm/session.hpp"
#include "matrix/src/database/encryption_rows.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/device_keys_list.hpp"

namespace matrix::encryption {

// One Olm session with one peer device. The library session it holds is
// never changed once held: encryption and decryption work on a copy, which
// replaces it only once the store has committed it.
struct OlmSession {
  std::string identityKey;  // the peer device's Curve25519 key
  std::optional<std::string> sessionId;
  // None when the stored pickle could not be read.
  std::shared_ptr<const olm::Session> session;
  std::optional<tandrel::async::TimePoint> lastReceived;

  bool isValid() const { return session != nullptr; }
  // A copy of the library session to work on.
  olm::Session copy(olm::PickleKey key) const;

  // A stored row, pickled under `key`, or (older rows) under `legacyKey` or
  // in the older format keyed with `legacyKeyText`; an unreadable pickle
  // gives an invalid session, logged.
  static OlmSession fromRow(const OlmSessionRow& row, olm::PickleKey key, olm::PickleKey legacyKey,
                            const std::string& legacyKeyText);
};

// Newest received first; equal times by ascending session id; a session
// without a time last.
void sortOlmSessions(std::vector<OlmSession>& sessions);

// No session is held for the device.
class NoOlmSessionFoundException : public std::runtime_error {
 public:
  explicit NoOlmSessionFoundException(const DeviceKeys& device)
      : std::runtime_error("No olm session found for " + device.userId + ":" + device.deviceId().value_or("")) {}
};

}  // namespace matrix::encryption
