#include "matrix/api/model/events/tombstone_content.hpp"

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

TombstoneContent TombstoneContent::fromJson(const nlohmann::json& json) {
  TombstoneContent content;
  content.body = tryGet<std::string>(json, "body", TryGet::required).value_or("");
  content.replacementRoom =
      tryGet<std::string>(json, "replacement_room", TryGet::required).value_or("");
  return content;
}

nlohmann::json TombstoneContent::toJson() const {
  return {{"body", body}, {"replacement_room", replacementRoom}};
}

TombstoneContent parsedTombstoneContent(const BasicEvent& event) {
  return TombstoneContent::fromJson(event.content);
}

}  // namespace matrix
