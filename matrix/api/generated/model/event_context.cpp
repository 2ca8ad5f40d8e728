/*
 * Converts the context of an event between JSON and typed values. All six keys are optional:
 * reading leaves a missing one empty, and writing skips it. Events go through the shared record
 * functions, not through code of their own.
 */
#include "matrix/api/generated/model/event_context.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

// Fits record::read to the one-argument callable the record readers take. The unnamed namespace
// matters: other sources in namespace matrix define the same function, and external linkage would
// make them clash at link time.
MatrixEvent readEvent(const nlohmann::json& json) { return record::read<MatrixEvent>(json); }

}  // namespace

EventContext EventContext::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "EventContext");
  return {
      .end = read.optional<std::string>("end"),
      .event = read.optionalRecord("event", readEvent),
      .eventsAfter = read.optionalRecordList("events_after", readEvent),
      .eventsBefore = read.optionalRecordList("events_before", readEvent),
      .start = read.optional<std::string>("start"),
      .state = read.optionalRecordList("state", readEvent),
  };
}

nlohmann::ordered_json EventContext::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (end) json["end"] = *end;
  // The event is built as plain nlohmann::json, which sorts object keys, so its keys come out in
  // alphabetical order although the outer object keeps insertion order.
  if (event) json["event"] = record::write<nlohmann::json>(*event);
  if (eventsAfter) json["events_after"] = nlohmann::ordered_json(record::Value<std::vector<MatrixEvent>>::write<nlohmann::json>(*eventsAfter));
  if (eventsBefore) json["events_before"] = nlohmann::ordered_json(record::Value<std::vector<MatrixEvent>>::write<nlohmann::json>(*eventsBefore));
  if (start) json["start"] = *start;
  if (state) json["state"] = nlohmann::ordered_json(record::Value<std::vector<MatrixEvent>>::write<nlohmann::json>(*state));
  return json;
}

}  // namespace matrix
