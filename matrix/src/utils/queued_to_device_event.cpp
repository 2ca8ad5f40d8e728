/*
 * Converts a queued to-device message between its JSON row and the struct. fromJson reads id, type
 * and txn_id through field, which checks the kind before any get, so a missing or mistyped value
 * ends in std::invalid_argument.
 */
#include "matrix/src/utils/queued_to_device_event.hpp"

#include <stdexcept>

#include "matrix/api/utils/json_parse.hpp"

namespace matrix {
namespace {

// The value under `key` when it is of the kind `is` tests.
const nlohmann::json& field(const nlohmann::json& json, const char* key,
                            bool (nlohmann::json::*is)() const noexcept) {
  // The reference points into `json`, so the caller must copy the value out while that object
  // lives, as fromJson does with get.
  const auto found = json.find(key);
  if (found == json.end() || !((*found).*is)()) {
    throw std::invalid_argument(std::string("Queued to-device message without a valid \"") + key + "\"");
  }
  return *found;
}

}  // namespace

QueuedToDeviceEvent QueuedToDeviceEvent::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("Queued to-device message is not an object");
  QueuedToDeviceEvent event;
  event.id = field(json, "id", &nlohmann::json::is_number_integer).get<std::int64_t>();
  event.type = field(json, "type", &nlohmann::json::is_string).get<std::string>();
  event.txnId = field(json, "txn_id", &nlohmann::json::is_string).get<std::string>();
  const auto content = json.find("content");
  if (content == json.end()) throw std::invalid_argument("Queued to-device message without \"content\"");
  // Both forms meet in the map check below: the text "[1]" parses but is then refused, just like a
  // plain array.
  event.content = content->is_string() ? parseJson(content->get_ref<const std::string&>()) : *content;
  if (!event.content.is_object()) {
    throw std::invalid_argument("Queued to-device message whose \"content\" is not a map");
  }
  return event;
}

nlohmann::json QueuedToDeviceEvent::toJson() const {
  // Content is written as a map, even when it was read from text.
  return {{"id", id}, {"type", type}, {"txn_id", txnId}, {"content", content}};
}

}  // namespace matrix
