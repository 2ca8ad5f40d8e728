#include "matrix/api/generated/model/event_context.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

MatrixEvent readEvent(const nlohmann::json& json) { return MatrixEvent::fromJson(json); }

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
  if (event) json["event"] = event->toJson();
  if (eventsAfter) json["events_after"] = recordListToJson(*eventsAfter);
  if (eventsBefore) json["events_before"] = recordListToJson(*eventsBefore);
  if (start) json["start"] = *start;
  if (state) json["state"] = recordListToJson(*state);
  return json;
}

}  // namespace matrix
