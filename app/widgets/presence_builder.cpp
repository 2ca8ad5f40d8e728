/*
 * Joins two sources of one user's presence, the client's stream and a single fetch, into store(),
 * which keeps the latest value and passes it to the builder.
 */
#include "app/widgets/presence_builder.hpp"

#include <utility>

#include "matrix/src/client.hpp"

namespace tandrel::app {

PresenceBuilder::PresenceBuilder(std::shared_ptr<matrix::Client> client, std::optional<std::string> userId,
                                 Builder builder)
    : builder_(std::move(builder)) {
  if (!client || !userId) return;
  // Listening starts before the fetch, so a change that arrives while the fetch is under way is
  // not missed.
  subscription_ = client->presenceChangeStream.stream().listen([this, id = *userId](const matrix::CachedPresence& p) {
    if (p.userId == id) store(p);
  });
  scope_.spawn([this, client, id = *userId]() -> async::Future<void> {
    auto presence = co_await client->fetchCurrentPresence(id);
    // A change heard meanwhile is newer.
    if (!presence_) store(std::move(presence));
  });
}

PresenceBuilder::~PresenceBuilder() = default;

void PresenceBuilder::store(matrix::CachedPresence presence) {
  presence_ = std::move(presence);
  if (builder_) builder_(presence_);
}

}  // namespace tandrel::app
