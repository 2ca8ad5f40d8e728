#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/utils/timestamp.hpp"

namespace matrix {

// A full room event.
class MatrixEvent : public StrippedStateEvent {
 public:
  MatrixEvent(std::string type, nlohmann::json content, std::string senderId, std::string eventId,
              Timestamp originServerTs, std::optional<std::string> stateKey = std::nullopt,
              std::optional<std::string> roomId = std::nullopt,
              std::optional<nlohmann::json> unsignedData = std::nullopt,
              std::optional<std::string> redacts = std::nullopt);

  std::string eventId;                        // "event_id"
  std::optional<std::string> roomId;          // "room_id"
  Timestamp originServerTs;                   // "origin_server_ts"
  std::optional<nlohmann::json> unsignedData; // "unsigned", an object; holds "prev_content"
  std::optional<std::string> redacts;         // "redacts", the redacted event's id

  // Throws TypeError when a required field is missing or of the wrong kind,
  // or an optional one is of the wrong kind; a top-level "prev_content" is
  // not read.
  static MatrixEvent fromJson(const nlohmann::json& json);
  static MatrixEvent fromJson(nlohmann::json&& json);

  // Leaves out "state_key" when there is none.
  nlohmann::json toJson() const override;
};

}  // namespace matrix
