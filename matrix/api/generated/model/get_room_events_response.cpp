/*
 * Converts a page of room messages between JSON and typed values, handing the single events to the
 * shared record functions. The chunk and start token are required both ways; the end token and
 * state events may be absent.
 */
#include "matrix/api/generated/model/get_room_events_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

MatrixEvent readEvent(const nlohmann::json& json) { return record::read<MatrixEvent>(json); }

}  // namespace

GetRoomEventsResponse GetRoomEventsResponse::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "GetRoomEventsResponse");
  return {
      .chunk = read.requiredRecordList("chunk", readEvent),
      .end = read.optional<std::string>("end"),
      .start = read.required<std::string>("start"),
      .state = read.optionalRecordList("state", readEvent),
  };
}

nlohmann::ordered_json GetRoomEventsResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["chunk"] = nlohmann::ordered_json(record::Value<std::vector<MatrixEvent>>::write<nlohmann::json>(chunk));
  // Leaving the key out, rather than writing null or an empty string, is what marks the last page.
  if (end) json["end"] = *end;
  json["start"] = start;
  // Turns plain JSON into ordered JSON: the events keep their list order, but keys inside them are
  // sorted.
  if (state) json["state"] = nlohmann::ordered_json(record::Value<std::vector<MatrixEvent>>::write<nlohmann::json>(*state));
  return json;
}

}  // namespace matrix
