/*
 * Converts the dehydrated device and its event pages between JSON and structs, field by field.
 * Reading leaves a missing optional field as nullopt and writing leaves such a field out, so
 * absence survives a round trip. Events themselves go through the shared record functions.
 */
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/map_copy_extension.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

DehydratedDevice DehydratedDevice::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "DehydratedDevice";
  const RecordReader read(json, record);
  DehydratedDevice result{read.required<std::string>("device_id"), std::nullopt};
  if (auto data = read.optional<JsonObject>("device_data"))
    result.deviceData = copy(*data);
  return result;
}

nlohmann::ordered_json DehydratedDevice::toJson() const {
  nlohmann::ordered_json result = {{"device_id", deviceId}};
  if (deviceData) result["device_data"] = *deviceData;
  return result;
}

DehydratedDeviceEvents DehydratedDeviceEvents::fromJson(const nlohmann::json& json) {
  DehydratedDeviceEvents result;
  result.nextBatch = tryGet<std::string>(json, "next_batch");
  if (auto events = tryGetList<JsonObject>(json, "events")) {
    // Set before the loop, so an empty "events" array reads as an empty list, distinct from
    // nullopt for a missing one.
    result.events.emplace();
    result.events->reserve(events->size());
    for (auto& event : *events) result.events->push_back(record::read<ToDeviceEvent>(std::move(event)));
  }
  return result;
}

nlohmann::ordered_json DehydratedDeviceEvents::toJson() const {
  // Starts as an explicit object: with neither field set the result is {} and not null.
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (nextBatch) result["next_batch"] = *nextBatch;
  if (events) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    // Goes through the sorting json type, so the keys inside each event come out in alphabetical
    // order.
    for (const auto& event : *events) all.push_back(nlohmann::ordered_json(record::write<nlohmann::json>(event)));
    result["events"] = std::move(all);
  }
  return result;
}

}  // namespace matrix
