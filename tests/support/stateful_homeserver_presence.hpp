#pragma once

// Presence on the StatefulHomeserver: GET /presence/{userId}/status answers
// the status last set for the user and M_NOT_FOUND for anyone else.
//
//   StatefulHomeserver hs;
//   FakePresence presence(hs);
//   presence.set("@bob:localhost", {{"presence", "online"}, {"last_active_ago", 5}});

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/stateful_homeserver.hpp"

namespace tandrel::testing {

class FakePresence {
 public:
  // Installs the endpoint, which keeps answering after this is gone.
  explicit FakePresence(StatefulHomeserver& server);
  FakePresence(const FakePresence&) = delete;
  FakePresence& operator=(const FakePresence&) = delete;

  void set(const std::string& userId, nlohmann::json status) {
    (*statuses_)[userId] = std::move(status);
  }
  static constexpr const char* kPath = "/_matrix/client/v3/presence/*/status";

 private:
  std::shared_ptr<std::map<std::string, nlohmann::json>> statuses_ =
      std::make_shared<std::map<std::string, nlohmann::json>>();
};

}  // namespace tandrel::testing
