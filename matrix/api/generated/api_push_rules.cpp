#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {
namespace {

// "_matrix/client/v3/pushrules/global/<kind>/<rule id>", the rule id escaped
// as one segment: ids of room and sender rules are room and user ids, and
// content rule ids are chosen by people.
std::string rulePath(PushRuleKind kind, const std::string& ruleId) {
  return "_matrix/client/v3/pushrules/global/" + Uri::encodeComponent(wire(kind)) + "/" +
         Uri::encodeComponent(ruleId);
}

EndpointRequest endpoint(std::string method, std::string path) {
  EndpointRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

async::Future<void> ignoreAnswer(async::Future<nlohmann::json> answer) {
  co_await answer;
}

async::Future<std::optional<std::vector<Pusher>>> readPushers(async::Future<nlohmann::json> answer) {
  const nlohmann::json json = co_await answer;
  const RecordReader read(json, "getPushers");
  co_return read.optionalListOf(
      "pushers", [](const nlohmann::json& entry) { return Pusher::fromJson(entry); });
}

}  // namespace

async::Future<void> Api::setPushRule(PushRuleKind kind, std::string ruleId,
                                     std::vector<nlohmann::json> actions,
                                     std::optional<std::vector<PushCondition>> conditions) const {
  auto request = endpoint("PUT", rulePath(kind, ruleId));
  request.query = EndpointQuery();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  auto& actionList = body["actions"] = nlohmann::ordered_json::array();
  for (const auto& action : actions) actionList.push_back(nlohmann::ordered_json(action));
  if (conditions) {
    auto& conditionList = body["conditions"] = nlohmann::ordered_json::array();
    for (const auto& condition : *conditions) conditionList.push_back(record::write(condition));
  }
  request.body = std::move(body);
  return ignoreAnswer(callEndpoint(std::move(request)));
}

async::Future<void> Api::setPushRuleEnabled(PushRuleKind kind, std::string ruleId,
                                            bool enabled) const {
  auto request = endpoint("PUT", rulePath(kind, ruleId) + "/enabled");
  request.body = nlohmann::ordered_json{{"enabled", enabled}};
  return ignoreAnswer(callEndpoint(std::move(request)));
}

async::Future<void> Api::deletePushRule(PushRuleKind kind, std::string ruleId) const {
  return ignoreAnswer(callEndpoint(endpoint("DELETE", rulePath(kind, ruleId))));
}

async::Future<std::optional<std::vector<Pusher>>> Api::getPushers() const {
  return readPushers(callEndpoint(endpoint("GET", "_matrix/client/v3/pushers")));
}

}  // namespace matrix
