#include "matrix/api/model/stripped_state_event.hpp"

#include <utility>

#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {
namespace {

template <typename J>
StrippedStateEvent read(J&& json) {
  auto stateKey = tryGet<std::string>(std::forward<J>(json), "state_key");
  auto base = BasicEventWithSender::fromJson(std::forward<J>(json));
  return StrippedStateEvent(std::move(base.type), std::move(base.content),
                            std::move(base.senderId), std::move(stateKey));
}

}  // namespace

StrippedStateEvent::StrippedStateEvent(std::string type, nlohmann::json content,
                                       std::string senderId, std::optional<std::string> stateKey)
    : BasicEventWithSender(std::move(type), std::move(content), std::move(senderId)),
      stateKey(std::move(stateKey)) {}

StrippedStateEvent StrippedStateEvent::fromJson(const nlohmann::json& json) { return read(json); }
StrippedStateEvent StrippedStateEvent::fromJson(nlohmann::json&& json) {
  return read(std::move(json));
}

nlohmann::json StrippedStateEvent::toJson() const {
  auto json = BasicEventWithSender::toJson();
  json["state_key"] = stateKey ? nlohmann::json(*stateKey) : nlohmann::json();
  return json;
}

}  // namespace matrix
