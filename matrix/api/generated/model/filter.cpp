/*
 * Builds the JSON of a filter from the inside out: the filter wraps its room part, which in turn
 * wraps the state and timeline parts.
 */
#include "matrix/api/generated/model/filter.hpp"

namespace matrix {

nlohmann::ordered_json StateFilter::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // Tests presence, not value, so a limit of 0 or a false lazyLoadMembers is still written.
  if (limit) json["limit"] = *limit;
  if (types) json["types"] = *types;
  if (lazyLoadMembers) json["lazy_load_members"] = *lazyLoadMembers;
  return json;
}

nlohmann::ordered_json RoomFilter::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (includeLeave) json["include_leave"] = *includeLeave;
  // Written even when nothing is set: a default Filter gives {"room":{"state":{}}}.
  json["state"] = state.toJson();
  if (timeline) json["timeline"] = timeline->toJson();
  return json;
}

nlohmann::ordered_json Filter::toJson() const { return {{"room", room.toJson()}}; }

}  // namespace matrix
