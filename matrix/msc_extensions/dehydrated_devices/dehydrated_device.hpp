#pragma once

// The records of the dehydrated-device endpoints.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/to_device_event.hpp"

namespace matrix {

// The account's dehydrated device as the server keeps it.
struct DehydratedDevice {
  std::string deviceId;
  std::optional<nlohmann::json> deviceData;  // an object, as the encryption wrote it

  // TypeError without a text "device_id", or with "device_data" not an object.
  static DehydratedDevice fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const DehydratedDevice&) const = default;
};

// One page of the to-device events that the dehydrated device received.
struct DehydratedDeviceEvents {
  std::optional<std::string> nextBatch;
  std::optional<std::vector<ToDeviceEvent>> events;

  // A "next_batch" that is not text, or "events" that are not a list of
  // objects, read as absent; an object that is no to-device event fails
  // with TypeError.
  static DehydratedDeviceEvents fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
};

}  // namespace matrix
