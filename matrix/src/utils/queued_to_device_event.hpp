#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// One to-device message that waits in the store's queue to be sent again,
// under the transaction id of its first attempt.
struct QueuedToDeviceEvent {
  std::int64_t id = 0;  // its row's key in the queue table
  std::string type;
  std::string txnId;
  // The "messages" body of the send: user id -> device id -> content.
  nlohmann::json content = nlohmann::json::object();

  // "content" may be a map or the JSON text of one; "id", "type" and
  // "txn_id" are required. Throws std::invalid_argument otherwise.
  static QueuedToDeviceEvent fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const QueuedToDeviceEvent&) const = default;
};

}  // namespace matrix
