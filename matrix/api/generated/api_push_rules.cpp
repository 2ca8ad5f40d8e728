/*
 * Writes, switches and deletes the account's push rules, and lists its pushers. A rule is
 * addressed by its kind and id under the "global" scope, so the same pair must be given to all
 * three rule calls to reach the same rule.
 */
#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/record.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

// Rule ids are escaped as one segment: ids of room and sender rules are room
// and user ids, and content rule ids are chosen by people.

async::Future<void> Api::setPushRule(PushRuleKind kind, std::string ruleId,
                                     std::vector<nlohmann::json> actions,
                                     std::optional<std::vector<PushCondition>> conditions) const {
  // A list holding one string-keyed pair becomes an object, here {"actions":[...]}. The key is
  // present even when there are no actions.
  nlohmann::ordered_json body = {{"actions", std::move(actions)}};
  if (conditions) {
    // Absent conditions leave the key out, while an empty list is sent as []. The reference into
    // the body is valid only until another key is added, since ordered_json stores its members in
    // a vector.
    auto& written = body["conditions"] = nlohmann::ordered_json::array();
    for (const auto& condition : *conditions) written.push_back(record::write(condition));
  }
  co_await Endpoint::put("_matrix/client/v3/pushrules/global/{}/{}", wire(kind), ruleId)
      .query(EndpointQuery())
      .body(std::move(body))
      .send(*this);
}

async::Future<void> Api::setPushRuleEnabled(PushRuleKind kind, std::string ruleId,
                                            bool enabled) const {
  co_await Endpoint::put("_matrix/client/v3/pushrules/global/{}/{}/enabled", wire(kind),
                         ruleId)
      .body({{"enabled", enabled}})
      .send(*this);
}

async::Future<void> Api::deletePushRule(PushRuleKind kind, std::string ruleId) const {
  co_await Endpoint::del("_matrix/client/v3/pushrules/global/{}/{}", wire(kind), ruleId)
      .send(*this);
}

async::Future<std::optional<std::vector<Pusher>>> Api::getPushers() const {
  const nlohmann::json answer = co_await Endpoint::get("_matrix/client/v3/pushers").send(*this);
  co_return RecordReader(answer, "getPushers").optionalListOf(
      "pushers", record::read<Pusher, nlohmann::json>);
}

}  // namespace matrix
