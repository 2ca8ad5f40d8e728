/*
 * Converts a room's outbound Megolm session between its database row and memory, and copies it for
 * changes not yet stored. Reading takes the device map first and the pickle second; a failure in
 * either gives a session without a library session, which isValid reports.
 */
#include "matrix/encryption/outbound_group_session.hpp"

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"

namespace matrix::encryption {

std::optional<std::uint32_t> OutboundGroupSession::sentMessages() const {
  if (!outboundGroupSession) return std::nullopt;
  return outboundGroupSession->messageIndex();
}

// Only the library session needs the pickle round trip, as the other members copy by value. An
// invalid session gives an invalid copy.
OutboundGroupSession OutboundGroupSession::copy(const PickleKeyBytes& pickleKey) const {
  OutboundGroupSession next;
  next.devices = devices;
  next.creationTime = creationTime;
  if (outboundGroupSession) {
    next.outboundGroupSession = std::make_shared<olm::OutboundGroupSession>(
        olm::OutboundGroupSession::fromPickle(outboundGroupSession->pickle(pickleKey), pickleKey));
  }
  return next;
}

OutboundGroupSession OutboundGroupSession::fromDb(const OutboundGroupSessionRow& row,
                                                  const PickleKeyBytes& pickleKey,
                                                  const std::string& legacyKeyText) {
  OutboundGroupSession session;
  // A value that is not a boolean throws from get and counts as an old row, like a wrong shape
  // does.
  try {
    const auto devices = parseJson<nlohmann::json>(row.deviceIds);
    if (!devices.is_object()) throw std::invalid_argument("device_ids is not an object");
    for (const auto& [userId, byDevice] : devices.items()) {
      if (!byDevice.is_object()) throw std::invalid_argument("device_ids of " + userId + " is not an object");
      for (const auto& [deviceId, excluded] : byDevice.items()) {
        session.devices[userId][deviceId] = excluded.get<bool>();
      }
    }
  } catch (const std::exception& e) {
    Logs::instance().i(std::string("[OutboundGroupSession] Session in database is old, not using it. ") +
                       e.what());
    // Drops what was read before the failure, so no half-filled map is returned.
    session.devices.clear();
    return session;
  }
  session.creationTime = tandrel::async::TimePoint(std::chrono::milliseconds(row.creationTime));
  std::string firstError;
  try {
    session.outboundGroupSession = std::make_shared<olm::OutboundGroupSession>(
        olm::OutboundGroupSession::fromPickle(row.pickle, pickleKey));
    return session;
  } catch (const olm::OlmException& e) {
    firstError = e.what();
  }
  // Skipped when both keys are equal, since the same attempt has just failed.
  if (const auto legacyKey = toPickleKey(legacyKeyText); legacyKey != pickleKey) {
    try {
      session.outboundGroupSession = std::make_shared<olm::OutboundGroupSession>(
          olm::OutboundGroupSession::fromPickle(row.pickle, legacyKey));
      return session;
    } catch (const olm::OlmException&) {
    }
  }
  try {
    session.outboundGroupSession = std::make_shared<olm::OutboundGroupSession>(
        olm::OutboundGroupSession::fromOlmPickle(row.pickle, legacyKeyText));
  } catch (const std::exception&) {
    // Logs the error from the current key, not the one from this last fallback.
    Logs::instance().e("[LibOlm] Unable to unpickle outboundGroupSession", firstError);
  }
  return session;
}

// The inverse of fromDb under the same pickle key: the device map becomes JSON text and the time
// whole milliseconds, so finer parts of it are lost.
OutboundGroupSessionRow OutboundGroupSession::toDb(const std::string& roomId,
                                                   const PickleKeyBytes& pickleKey) const {
  OutboundGroupSessionRow row;
  row.roomId = roomId;
  row.pickle = outboundGroupSession ? outboundGroupSession->pickle(pickleKey) : std::string();
  row.deviceIds = nlohmann::json(devices).dump();
  row.creationTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(creationTime.time_since_epoch()).count();
  return row;
}

}  // namespace matrix::encryption
