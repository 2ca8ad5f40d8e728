/*
 * Runs the dehydrated-device calls against the fixture's test server, driven by a table. A row
 * names the method, path, query and body wanted, the JSON the server answers with, and a lambda
 * that makes the call and checks its result where that matters; runEndpointCases takes the table
 * together with server and api. The last test covers ids that must fail before a request leaves.
 */
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device_matrix_api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/api/utils/path_segment.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::EndpointCase;
using tandrel::testing::runUntilComplete;

class DehydratedDeviceMatrixApiTest : public tandrel::testing::MatrixApiFixture {};

const std::string kBase = "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device";

TEST_F(DehydratedDeviceMatrixApiTest, Endpoints) {
  // Names are written here with user_id first, yet the expected body has them in alphabetical
  // order, because nlohmann::json sorts object keys.
  const json keys = {{"user_id", "@a:x"},
                     {"device_id", "DEHY"},
                     {"algorithms", {"m.olm.v1.curve25519-aes-sha2"}},
                     {"keys", {{"ed25519:DEHY", "k"}}},
                     {"signatures", json::object()}};
  // The display name "Dehydrated Device" and limit=100 are not passed by the lambdas; the
  // functions under test add them. Designated initialisers have to follow the order in which
  // EndpointCase declares its members.
  const std::vector<EndpointCase> cases = {
      {.name = "upload with device keys",
       .method = "PUT",
       .rawPath = kBase,
       .body = R"({"device_id":"DEHY","initial_device_display_name":"Dehydrated Device",)"
               R"("device_data":{"algorithm":"a"},"device_keys":{"algorithms":)"
               R"(["m.olm.v1.curve25519-aes-sha2"],"device_id":"DEHY","keys":{"ed25519:DEHY":"k"},)"
               R"("signatures":{},"user_id":"@a:x"},"one_time_keys":{},"fallback_keys":{}})",
       .answer = {{"device_id", "DEHY"}},
       .call =
           [&](MatrixApi& api) {
             EXPECT_EQ(runUntilComplete(uploadDehydratedDevice(
                           api, "DEHY", {{"algorithm", "a"}}, record::read<MatrixDeviceKeys>(keys),
                           json::object(), json::object())),
                       "DEHY");
           }},
      {.name = "upload without device keys leaves the key out",
       .method = "PUT",
       .rawPath = kBase,
       .body = R"({"device_id":"D","initial_device_display_name":"Dehydrated Device",)"
               R"("device_data":{},"one_time_keys":{},"fallback_keys":{}})",
       .answer = {{"device_id", "D"}},
       .call =
           [](MatrixApi& api) {
             // std::nullopt has to drop device_keys from the body altogether, not send null, while
             // the empty key maps are still sent as {}.
             runUntilComplete(uploadDehydratedDevice(api, "D", json::object(), std::nullopt,
                                                     json::object(), json::object()));
           }},
      {.name = "get",
       .method = "GET",
       .rawPath = kBase,
       .answer = {{"device_id", "DEHY"}, {"device_data", {{"algorithm", "a"}}}},
       .call =
           [](MatrixApi& api) {
             EXPECT_EQ(runUntilComplete(getDehydratedDevice(api)),
                       (DehydratedDevice{"DEHY", json{{"algorithm", "a"}}}));
           }},
      {.name = "first page of events: an empty object, the device id as one segment",
       .method = "POST",
       .rawPath = kBase + "/D%2FE%3F/events",
       .rawQuery = "limit=100",
       .body = "{}",
       .answer = {{"next_batch", "n1"}, {"events", json::array()}},
       .call =
           [](MatrixApi& api) {
             // In "D/E?" the slash becomes %2F and the question mark %3F; unescaped, they would
             // add a path segment and start the query early.
             EXPECT_EQ(runUntilComplete(getDehydratedDeviceEvents(api, "D/E?")).nextBatch, "n1");
           }},
      {.name = "next page of events",
       .method = "POST",
       .rawPath = kBase + "/D/events",
       .rawQuery = "limit=100",
       .body = R"({"next_batch":"n1"})",
       .call = [](MatrixApi& api) { runUntilComplete(getDehydratedDeviceEvents(api, "D", "n1")); }},
  };
  runEndpointCases(server, api, cases);
}

TEST_F(DehydratedDeviceMatrixApiTest, ADotDeviceIdCannotReachAnotherEndpoint) {
  // Percent-encoding leaves dots alone, and URL normalisation would turn
  // dehydrated_device/../events into a path without dehydrated_device. Escaping cannot contain
  // such ids, so they have to be refused before sending.
  for (const std::string id : {".", ".."}) {
    EXPECT_THROW(runUntilComplete(getDehydratedDeviceEvents(api, id)), PathSegmentError);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace matrix
