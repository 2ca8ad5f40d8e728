/*
 * Turns stored rows into Olm sessions, makes working copies of them and orders them for use.
 * Reading tries the current pickle key, then the legacy key, then the older format, and still
 * returns a session when all three fail.
 */
#include "matrix/encryption/olm_session.hpp"

#include <algorithm>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"

namespace matrix::encryption {

// Pickling and unpickling under one key gives a session with state of its own, so changing it
// leaves the held one as it was.
olm::Session OlmSession::copy(olm::PickleKey key) const {
  if (!session) throw std::logic_error("An unreadable Olm session has nothing to copy");
  return olm::Session::fromPickle(session->pickle(key), key);
}

OlmSession OlmSession::fromRow(const OlmSessionRow& row, olm::PickleKey key, olm::PickleKey legacyKey,
                               const std::string& legacyKeyText) {
  OlmSession result;
  result.identityKey = row.identityKey;
  result.sessionId = row.sessionId;
  result.lastReceived = tandrel::async::TimePoint(std::chrono::milliseconds(row.lastReceived));
  // The ids and the time are already set, so an unreadable row can still be identified.
  try {
    result.session = std::make_shared<olm::Session>(olm::Session::fromPickle(row.pickle, key));
    return result;
  } catch (const olm::OlmException&) {
  }
  try {
    result.session = std::make_shared<olm::Session>(olm::Session::fromPickle(row.pickle, legacyKey));
    return result;
  } catch (const olm::OlmException&) {
  }
  try {
    // Rows from before the account's own pickle key, or in the older format.
    Logs::instance().d("Unable to unpickle Olm session. Try LibOlm format.");
    result.session = std::make_shared<olm::Session>(olm::Session::fromOlmPickle(row.pickle, legacyKeyText));
  } catch (const std::exception& e) {
    Logs::instance().e("[LibOlm] Could not unpickle olm session", e.what());
  }
  return result;
}

void sortOlmSessions(std::vector<OlmSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const OlmSession& a, const OlmSession& b) {
    // Two missing times count as equal too, so the id decides. Times 5, none and 9 sort as 9, 5,
    // none.
    if (a.lastReceived == b.lastReceived) return a.sessionId.value_or("") < b.sessionId.value_or("");
    if (!a.lastReceived || !b.lastReceived) return a.lastReceived.has_value();
    return *a.lastReceived > *b.lastReceived;
  });
}

}  // namespace matrix::encryption
