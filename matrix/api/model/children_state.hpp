#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/utils/timestamp.hpp"

namespace matrix {

// One child entry of a room in a space hierarchy.
class ChildrenState : public StrippedStateEvent {
 public:
  ChildrenState(std::string type, nlohmann::json content, std::string senderId,
                Timestamp originServerTs, std::optional<std::string> stateKey = std::nullopt);

  Timestamp originServerTs;  // "origin_server_ts"

  static ChildrenState fromJson(const nlohmann::json& json);
  static ChildrenState fromJson(nlohmann::json&& json);

  nlohmann::json toJson() const override;
};

}  // namespace matrix
