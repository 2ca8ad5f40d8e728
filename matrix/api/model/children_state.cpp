#include "matrix/api/model/children_state.hpp"

#include <utility>

#include "matrix/api/model/event_json.hpp"

namespace matrix {
namespace {

template <typename J>
ChildrenState read(J&& json) {
  const auto originServerTs = readTimestamp(json, "origin_server_ts");
  auto base = StrippedStateEvent::fromJson(std::forward<J>(json));
  return ChildrenState(std::move(base.type), std::move(base.content), std::move(base.senderId),
                       originServerTs, std::move(base.stateKey));
}

}  // namespace

ChildrenState::ChildrenState(std::string type, nlohmann::json content, std::string senderId,
                             Timestamp originServerTs, std::optional<std::string> stateKey)
    : StrippedStateEvent(std::move(type), std::move(content), std::move(senderId),
                         std::move(stateKey)),
      originServerTs(originServerTs) {}

ChildrenState ChildrenState::fromJson(const nlohmann::json& json) { return read(json); }
ChildrenState ChildrenState::fromJson(nlohmann::json&& json) { return read(std::move(json)); }

nlohmann::json ChildrenState::toJson() const {
  auto json = StrippedStateEvent::toJson();
  json["origin_server_ts"] = millisecondsSinceEpoch(originServerTs);
  return json;
}

}  // namespace matrix
