/*
 * Reads and writes the upload limit, the one value of this record.
 */
#include "matrix/api/generated/model/media_config.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

MediaConfig MediaConfig::fromJson(const nlohmann::json& json) {
  // The dots belong to a single key name; they are not a path into nested objects.
  return {RecordReader(json, "MediaConfig").optional<std::int64_t>("m.upload.size")};
}

nlohmann::ordered_json MediaConfig::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (mUploadSize) result["m.upload.size"] = *mUploadSize;
  return result;
}

}  // namespace matrix
