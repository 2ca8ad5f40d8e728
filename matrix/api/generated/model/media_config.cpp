#include "matrix/api/generated/model/media_config.hpp"

#include "matrix/api/generated/model/record_reads.hpp"

namespace matrix {

MediaConfig MediaConfig::fromJson(const nlohmann::json& json) {
  namespace reads = record_reads;
  return {
      reads::optionalInteger(reads::object(json, "MediaConfig"), "MediaConfig", "m.upload.size")};
}

nlohmann::ordered_json MediaConfig::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (mUploadSize) result["m.upload.size"] = *mUploadSize;
  return result;
}

}  // namespace matrix
