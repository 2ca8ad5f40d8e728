#pragma once

// One user's presence, fetched once through the client and then followed on
// its presence stream; hands every new value to its builder. Without a user
// id it hands nothing ever. Without GTK: the avatar's dot, the user dialog
// and the conversation's title draw from it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/async/stream.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

class PresenceBuilder {
 public:
  using Builder = std::function<void(const std::optional<matrix::CachedPresence>&)>;

  PresenceBuilder(std::shared_ptr<matrix::Client> client, std::optional<std::string> userId, Builder builder);
  ~PresenceBuilder();
  PresenceBuilder(const PresenceBuilder&) = delete;
  PresenceBuilder& operator=(const PresenceBuilder&) = delete;

  // None until the first answer.
  const std::optional<matrix::CachedPresence>& presence() const { return presence_; }

 private:
  void store(matrix::CachedPresence presence);

  Builder builder_;
  std::optional<matrix::CachedPresence> presence_;
  async::StreamSubscription subscription_;
  async::CancellationScope scope_;  // last
};

}  // namespace tandrel::app
