#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "matrix/src/utils/push_rule_evaluator.hpp"

namespace matrix {

class Room;

// A room as the push-rule evaluator reads it, from memory only.
class RoomPushRules : public PushRuleRoom {
 public:
  explicit RoomPushRules(const Room& room) : room_(room) {}

  std::string roomId() const override;
  std::int64_t joinedMemberCount() const override;
  std::optional<std::string> ownDisplayName() const override;
  bool canSendNotification(std::string_view userId, std::string_view key) const override;

 private:
  const Room& room_;
};

}  // namespace matrix
