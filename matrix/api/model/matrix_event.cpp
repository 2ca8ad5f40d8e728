#include "matrix/api/model/matrix_event.hpp"

#include <utility>

#include "matrix/api/model/event_json.hpp"

namespace matrix {
namespace {

template <typename J>
MatrixEvent read(J&& json) {
  auto eventId = readRequired<std::string>(std::forward<J>(json), "event_id");
  try {
    auto roomId = readOptional<std::string>(std::forward<J>(json), "room_id");
    const auto originServerTs = readTimestamp(json, "origin_server_ts");
    auto unsignedData = readOptionalEventObject(std::forward<J>(json), "unsigned");
    auto redacts = readOptional<std::string>(std::forward<J>(json), "redacts");
    auto base = StrippedStateEvent::fromJson(std::forward<J>(json));
    return MatrixEvent(std::move(base.type), std::move(base.content), std::move(base.senderId),
                       std::move(eventId), originServerTs, std::move(base.stateKey),
                       std::move(roomId), std::move(unsignedData), std::move(redacts));
  } catch (JsonNestingError& error) {
    error.eventId = std::move(eventId);
    throw;
  }
}

}  // namespace

MatrixEvent::MatrixEvent(std::string type, nlohmann::json content, std::string senderId,
                         std::string eventId, Timestamp originServerTs,
                         std::optional<std::string> stateKey, std::optional<std::string> roomId,
                         std::optional<nlohmann::json> unsignedData,
                         std::optional<std::string> redacts)
    : StrippedStateEvent(std::move(type), std::move(content), std::move(senderId),
                         std::move(stateKey)),
      eventId(std::move(eventId)),
      roomId(std::move(roomId)),
      originServerTs(originServerTs),
      unsignedData(std::move(unsignedData)),
      redacts(std::move(redacts)) {}

MatrixEvent MatrixEvent::fromJson(const nlohmann::json& json) { return read(json); }
MatrixEvent MatrixEvent::fromJson(nlohmann::json&& json) { return read(std::move(json)); }

nlohmann::json MatrixEvent::toJson() const {
  auto json = StrippedStateEvent::toJson();
  if (!stateKey) json.erase("state_key");
  json["event_id"] = eventId;
  json["origin_server_ts"] = millisecondsSinceEpoch(originServerTs);
  if (unsignedData) json["unsigned"] = *unsignedData;
  if (roomId) json["room_id"] = *roomId;
  if (redacts) json["redacts"] = *redacts;
  return json;
}

}  // namespace matrix
