/*
 * Answers presence requests from a map that the handler shares with the object, so a status passed
 * to set() after construction shows in the next answer.
 */
#include "tests/support/stateful_homeserver_presence.hpp"

namespace tandrel::testing {

FakePresence::FakePresence(StatefulHomeserver& server) {
  server.addEndpoint(
      "GET", kPath, StatefulHomeserver::Auth::required, [statuses = statuses_](FakeCall& call) {
        const auto status = statuses->find(call.args.at(0));
        if (status == statuses->end()) {
          return StatefulHomeserver::error(404, "M_NOT_FOUND", "Presence state not found.");
        }
        return Answer::json(200, status->second);
      });
}

}  // namespace tandrel::testing
