// Client: the presence cache, filled by sync answers and, on demand, here.

#include <exception>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/room_storage.hpp"

namespace matrix {

using tandrel::async::Future;

Future<CachedPresence> Client::fetchCurrentPresence(std::string userId) {
  return scope_.run([this, userId = std::move(userId)]() -> Future<CachedPresence> {
    if (const auto cached = presences.find(userId); cached != presences.end()) {
      co_return cached->second;
    }
    if (auto stored = co_await roomStorage().getPresence(userId)) {
      co_return presences.try_emplace(userId, std::move(*stored)).first->second;
    }

    std::exception_ptr failure;
    try {
      auto fetched = CachedPresence::fromPresenceResponse(co_await getPresence(userId), userId);
      // A sync answer that arrived meanwhile is newer than this answer.
      if (const auto synced = presences.find(userId); synced != presences.end()) {
        co_return synced->second;
      }
      co_await roomStorage().storePresence(userId, fetched);
      co_return presences.try_emplace(userId, std::move(fetched)).first->second;
    } catch (...) {
      failure = std::current_exception();
    }
    Logs::instance().w("Unable to fetch the presence of " + userId, describeException(failure));
    // Kept in memory only: a stored guess would outlive the outage that
    // caused it and hide the user's real presence in every later session.
    CachedPresence offline;
    offline.presence = PresenceType::offline;
    offline.userId = userId;
    co_return presences.try_emplace(userId, std::move(offline)).first->second;
  });
}

}  // namespace matrix
