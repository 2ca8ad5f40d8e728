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

  std::string eventId;
  std::optional<std::string> roomId;
  Timestamp originServerTs;
  std::optional<nlohmann::json> unsignedData;  // an object; holds "prev_content"
  std::optional<std::string> redacts;          // the redacted event's id

  // Its own keys are read before the stripped ones, so a broken id fails
  // before a bad state key is logged. No state key is left out, not null; a
  // top-level "prev_content" is not read.
  static constexpr auto fields = record::extend<BasicEventWithSender>(
      "MatrixEvent", record::required("event_id", &MatrixEvent::eventId),
      record::optional("room_id", &MatrixEvent::roomId),
      record::required<TimestampValue>("origin_server_ts", &MatrixEvent::originServerTs),
      record::optional<EventObjectValue>("unsigned", &MatrixEvent::unsignedData),
      record::optional("redacts", &MatrixEvent::redacts),
      record::lenient("state_key", &MatrixEvent::stateKey));

  bool operator==(const MatrixEvent&) const = default;

 protected:
  MatrixEvent() = default;
  friend struct record::Access;
};

}  // namespace matrix
