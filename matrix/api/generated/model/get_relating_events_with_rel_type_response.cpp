/*
 * Converts a page of related events between JSON and typed values. The event list is required; the
 * two paging tokens and the recursion depth are optional and are skipped on writing when unset.
 */
#include "matrix/api/generated/model/get_relating_events_with_rel_type_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

// Kept in the unnamed namespace because other sources in namespace matrix define a function with
// this same signature.
MatrixEvent readEvent(const nlohmann::json& json) { return record::read<MatrixEvent>(json); }

}  // namespace

GetRelatingEventsWithRelTypeResponse GetRelatingEventsWithRelTypeResponse::fromJson(
    const nlohmann::json& json) {
  const RecordReader read(json, "GetRelatingEventsWithRelTypeResponse");
  // Designated initializers must follow the members' declaration order, so reorder both together.
  return {
      .chunk = read.requiredRecordList("chunk", readEvent),
      .nextBatch = read.optional<std::string>("next_batch"),
      .prevBatch = read.optional<std::string>("prev_batch"),
      .recursionDepth = read.optional<std::int64_t>("recursion_depth"),
  };
}

nlohmann::ordered_json GetRelatingEventsWithRelTypeResponse::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["chunk"] = nlohmann::ordered_json(record::Value<std::vector<MatrixEvent>>::write<nlohmann::json>(chunk));
  if (nextBatch) json["next_batch"] = *nextBatch;
  if (prevBatch) json["prev_batch"] = *prevBatch;
  // A depth of 0 is still written, since only an unset optional is skipped.
  if (recursionDepth) json["recursion_depth"] = *recursionDepth;
  return json;
}

}  // namespace matrix
