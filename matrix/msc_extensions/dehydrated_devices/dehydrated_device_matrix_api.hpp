#pragma once

// The unstable dehydrated-device endpoints (MSC3814). They go through
// MatrixApi::request, so their answers follow its rules.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/matrix_keys.hpp"
#include "matrix/api/matrix_api.hpp"
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// Stores a new dehydrated device under the display name "Dehydrated Device";
// gives the device id the server took. `deviceKeys` is sent only when given.
async::Future<std::string> uploadDehydratedDevice(const MatrixApi& api, std::string deviceId,
                                                  nlohmann::json deviceData,
                                                  std::optional<MatrixDeviceKeys> deviceKeys,
                                                  nlohmann::json oneTimeKeys,
                                                  nlohmann::json fallbackKeys);

async::Future<DehydratedDevice> getDehydratedDevice(const MatrixApi& api);

// One page of at most 100 events, after `nextBatch` when given. The device id
// is escaped as one path segment; "." and ".." fail with PathSegmentError.
async::Future<DehydratedDeviceEvents> getDehydratedDeviceEvents(
    const MatrixApi& api, std::string deviceId,
    std::optional<std::string> nextBatch = std::nullopt);

}  // namespace matrix
