/*
 * Extends a stripped state event by its origin time, which the JSON holds as integer milliseconds
 * under "origin_server_ts".
 */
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

  Timestamp originServerTs;

  // The key is required, and TimestampValue throws TypeError for a time more than
  // kMaxTimestampMilliseconds before or after the epoch.
  static constexpr auto fields = record::extend<StrippedStateEvent>(
      "ChildrenState",
      record::required<TimestampValue>("origin_server_ts", &ChildrenState::originServerTs));

  bool operator==(const ChildrenState&) const = default;

 protected:
  ChildrenState() = default;
  friend struct record::Access;
};

}  // namespace matrix
