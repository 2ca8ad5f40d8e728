#pragma once

// The records of the dehydrated-device endpoints.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/utils/to_device_event.hpp"

namespace matrix {

// The account's dehydrated device as the server keeps it. TypeError without
// a text "device_id", or with "device_data" not an object.
struct DehydratedDevice {
  std::string deviceId;
  std::optional<nlohmann::json> deviceData;  // an object, as the encryption wrote it

  static constexpr auto fields = record::fields(
      "DehydratedDevice", record::required("device_id", &DehydratedDevice::deviceId),
      record::optional<record::ObjectValue<>>("device_data", &DehydratedDevice::deviceData));

  bool operator==(const DehydratedDevice&) const = default;
};

// Events that are not a list of objects read as absent (logged); an object
// that is no to-device event fails with TypeError.
struct ToDeviceEventsValue {
  template <class J>
  static std::optional<std::vector<ToDeviceEvent>> read(const BasicRecordReader<J>& in,
                                                        std::string_view key, const J&) {
    const J* objects = tryGetListRef<JsonObject>(in.json(), key);
    if (objects == nullptr) return std::nullopt;
    std::vector<ToDeviceEvent> events;
    events.reserve(objects->size());
    for (const auto& event : *objects) {
      events.push_back(record::read<ToDeviceEvent>(nlohmann::json(event)));
    }
    return events;
  }
  template <class J>
  static J write(const std::vector<ToDeviceEvent>& events) {
    J list = J::array();
    for (const auto& event : events) list.push_back(record::write<J>(event));
    return list;
  }
};

// One page of the to-device events that the dehydrated device received. A
// "next_batch" that is not text reads as absent.
struct DehydratedDeviceEvents {
  std::optional<std::string> nextBatch;
  std::optional<std::vector<ToDeviceEvent>> events;

  static constexpr auto fields = record::fields(
      "DehydratedDeviceEvents", record::lenient("next_batch", &DehydratedDeviceEvents::nextBatch),
      record::optional<ToDeviceEventsValue>("events", &DehydratedDeviceEvents::events));
};

}  // namespace matrix
