/*
 * Answers relation queries by scanning the room's timeline on each request, so no index has to be
 * kept up to date when events are added.
 */
#include "tests/support/stateful_homeserver_relations.hpp"

#include <string>

namespace tandrel::testing {

void addRelationsEndpoint(StatefulHomeserver& hs) {
  hs.addEndpoint("GET", "/_matrix/client/v1/rooms/*/relations/*/*",
                 StatefulHomeserver::Auth::required, [&hs](FakeCall& call) {
                   nlohmann::json chunk = nlohmann::json::array();
                   for (auto& event : hs.timeline(FakeRoom{call.args[0]})) {
                     const auto relation =
                         event["content"].value("m.relates_to", nlohmann::json::object());
                     // The object check must come first, since value() throws on other JSON types.
                     // An event without a relation fails the comparison with the requested id.
                     if (relation.is_object() && relation.value("event_id", "") == call.args[1] &&
                         relation.value("rel_type", "") == call.args[2]) {
                       chunk.push_back(std::move(event));
                     }
                   }
                   return Answer::json(200, {{"chunk", std::move(chunk)}});
                 });
}

}  // namespace tandrel::testing
