/*
 * Sends the dehydrated-device requests and turns their answers into records. The public functions
 * are plain functions that build path and body and call `api.request` directly. They pass the
 * resulting future to a coroutine in the unnamed namespace, which awaits it and decodes the JSON.
 * Those coroutines never hold the `MatrixApi` reference, only the future they were given by value.
 */
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device_matrix_api.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/path_segment.hpp"

namespace matrix {
namespace {

const std::string kDehydratedDevice = "/client/unstable/org.matrix.msc3814.v1/dehydrated_device";

async::Future<std::string> uploadedDeviceId(async::Future<nlohmann::json> answer) {
  // The answer is a named local, so it outlives the reader built over it in the next statement.
  const nlohmann::json json = co_await answer;
  co_return RecordReader(json, "uploadDehydratedDevice").required<std::string>("device_id");
}

async::Future<DehydratedDevice> dehydratedDevice(async::Future<nlohmann::json> answer) {
  co_return record::read<DehydratedDevice>(co_await answer);
}

async::Future<DehydratedDeviceEvents> dehydratedDeviceEvents(async::Future<nlohmann::json> answer) {
  co_return record::read<DehydratedDeviceEvents>(co_await answer);
}

}  // namespace

async::Future<std::string> uploadDehydratedDevice(const MatrixApi& api, std::string deviceId,
                                                  nlohmann::json deviceData,
                                                  std::optional<MatrixDeviceKeys> deviceKeys,
                                                  nlohmann::json oneTimeKeys,
                                                  nlohmann::json fallbackKeys) {
  nlohmann::ordered_json body = {{"device_id", std::move(deviceId)},
                                 {"initial_device_display_name", "Dehydrated Device"},
                                 {"device_data", std::move(deviceData)}};
  // Without device keys the key is left out entirely, while the two key maps below are written
  // whatever they hold.
  if (deviceKeys) body["device_keys"] = record::write<nlohmann::json>(*deviceKeys);
  body["one_time_keys"] = std::move(oneTimeKeys);
  body["fallback_keys"] = std::move(fallbackKeys);
  return uploadedDeviceId(api.request(RequestType::PUT, kDehydratedDevice, std::move(body)));
}

async::Future<DehydratedDevice> getDehydratedDevice(const MatrixApi& api) {
  return dehydratedDevice(api.request(RequestType::GET, kDehydratedDevice));
}

async::Future<DehydratedDeviceEvents> getDehydratedDeviceEvents(
    const MatrixApi& api, std::string deviceId, std::optional<std::string> nextBatch) {
  // This is no coroutine, so an exception from `pathSegment` or from building the request would
  // reach the caller directly. The catch turns it into a failed future, which leaves callers one
  // place to handle errors.
  try {
    // The id comes from the server's answer: it must stay one segment.
    std::string action = kDehydratedDevice + "/" + pathSegment(deviceId) + "/events";
    // The first page has no batch token and posts {} rather than null.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (nextBatch) body["next_batch"] = std::move(*nextBatch);
    return dehydratedDeviceEvents(api.request(RequestType::POST, std::move(action), std::move(body),
                                              QueryParameters{{"limit", "100"}}));
  } catch (...) {
    return async::Future<DehydratedDeviceEvents>::error(std::current_exception());
  }
}

}  // namespace matrix
