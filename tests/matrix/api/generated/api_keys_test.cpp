#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/path_segment.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device_matrix_api.hpp"
#include "tests/support/endpoint_rows.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::EndpointRow;
using tandrel::testing::expectDone;
using tandrel::testing::expectResult;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

class ApiKeysTest : public tandrel::testing::MatrixApiFixture {};

// Keeps the address of every request and sends none, for addresses that a
// real server would get but the loopback server refuses (it turns away any
// path whose decoded form climbs with "..").
class AddressRecorder : public HttpClient {
 public:
  async::Future<StreamedResponse> send(HttpRequest request) override {
    urls.push_back(request.url);
    return async::Future<StreamedResponse>::error(HttpClientException("not sent"));
  }
  std::vector<std::string> urls;
};

const json kDeviceKeysJson = {
    {"user_id", "@alice:example.org"},
    {"device_id", "JLAFKJWSCS"},
    {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
    {"keys", {{"curve25519:JLAFKJWSCS", "3C5BFWi2Y8"}, {"ed25519:JLAFKJWSCS", "lEuiRJBit0"}}},
    {"signatures", {{"@alice:example.org", {{"ed25519:JLAFKJWSCS", "dSO80A01XiigH3uBiDVx"}}}}},
    {"unsigned", {{"device_display_name", "Alice's phone"}}},
    {"x_extra", {1, 2}},
};

const json kMasterKeyJson = {
    {"user_id", "@alice:example.org"},
    {"usage", {"master"}},
    {"keys", {{"ed25519:base64+master", "base64+master"}}},
};

const json kBackupData = {
    {"first_message_index", 1},
    {"forwarded_count", 0},
    {"is_verified", true},
    {"session_data", {{"ciphertext", "c"}, {"ephemeral", "e"}, {"mac", "m"}}}};

// Every key, device and key-backup operation: what it sends and what it reads.
std::vector<EndpointRow> keyCases() {
  using Map = std::map<std::string, std::int64_t>;
  return {
      {"uploadKeys with every key",
       "POST",
       "/_matrix/client/v3/keys/upload",
       std::nullopt,
       R"({"device_keys":{"algorithms":["m.olm.v1.curve25519-aes-sha2","m.megolm.v1.aes-sha2"],)"
       R"("device_id":"JLAFKJWSCS","keys":{"curve25519:JLAFKJWSCS":"3C5BFWi2Y8","ed25519:JLAFKJWSCS":"lEuiRJBit0"},)"
       R"("signatures":{"@alice:example.org":{"ed25519:JLAFKJWSCS":"dSO80A01XiigH3uBiDVx"}},)"
       R"("unsigned":{"device_display_name":"Alice's phone"},"user_id":"@alice:example.org","x_extra":[1,2]},)"
       R"("fallback_keys":{"signed_curve25519:AAAAGj":{"fallback":true,"key":"f"}},)"
       R"("one_time_keys":{"signed_curve25519:AAAAHQ":{"key":"k"}}})",
       {{"one_time_key_counts", {{"curve25519", 10}, {"signed_curve25519", 20}}}},
       [](const MatrixApi& api) {
         return expectResult(
             api.uploadKeys(MatrixDeviceKeys::fromJson(kDeviceKeysJson),
                            json{{"signed_curve25519:AAAAGj", {{"key", "f"}, {"fallback", true}}}},
                            json{{"signed_curve25519:AAAAHQ", {{"key", "k"}}}}),
             [](const Map& counts) {
               EXPECT_EQ(counts, (Map{{"curve25519", 10}, {"signed_curve25519", 20}}));
             });
       }},
      {"uploadKeys without keys still sends both key maps",
       "POST",
       "/_matrix/client/v3/keys/upload",
       std::nullopt,
       R"({"fallback_keys":null,"one_time_keys":{}})",
       {{"one_time_key_counts", json::object()}},
       [](const MatrixApi& api) {
         return expectResult(api.uploadKeys(std::nullopt, std::nullopt, json::object()),
                             [](const Map& counts) { EXPECT_TRUE(counts.empty()); });
       }},
      {"queryKeys with a timeout",
       "POST",
       "/_matrix/client/v3/keys/query",
       std::nullopt,
       R"({"device_keys":{"@alice:example.org":[],"@bob:example.org":["DEV1","DEV2"]},"timeout":10000})",
       {{"device_keys", {{"@alice:example.org", {{"JLAFKJWSCS", kDeviceKeysJson}}}}},
        {"failures", {{"other.org", {{"errcode", "M_UNKNOWN"}}}}},
        {"master_keys", {{"@alice:example.org", kMasterKeyJson}}}},
       [](const MatrixApi& api) {
         return expectResult(
             api.queryKeys({{"@alice:example.org", {}}, {"@bob:example.org", {"DEV1", "DEV2"}}},
                           10000),
             [](const QueryKeysResponse& answer) {
               ASSERT_TRUE(answer.deviceKeys.has_value());
               const auto& device = answer.deviceKeys->at("@alice:example.org").at("JLAFKJWSCS");
               EXPECT_EQ(device.deviceId, "JLAFKJWSCS");
               EXPECT_EQ(device.toJson(), kDeviceKeysJson);
               EXPECT_EQ(answer.failures,
                         (std::map<std::string, json>{{"other.org", {{"errcode", "M_UNKNOWN"}}}}));
               ASSERT_TRUE(answer.masterKeys.has_value());
               EXPECT_EQ(answer.masterKeys->at("@alice:example.org").identifier(), "base64+master");
               EXPECT_FALSE(answer.selfSigningKeys.has_value());
               EXPECT_FALSE(answer.userSigningKeys.has_value());
             });
       }},
      {"queryKeys without a timeout sends none", "POST", "/_matrix/client/v3/keys/query",
       std::nullopt, R"({"device_keys":{"@bob:example.org":["DEV1"]}})", json::object(),
       [](const MatrixApi& api) {
         return expectResult(api.queryKeys({{"@bob:example.org", {"DEV1"}}}),
                             [](const QueryKeysResponse& answer) {
                               EXPECT_FALSE(answer.deviceKeys.has_value());
                               EXPECT_EQ(answer.toJson(), nlohmann::ordered_json::object());
                             });
       }},
      {"claimKeys always waits 10 s",
       "POST",
       "/_matrix/client/v3/keys/claim",
       std::nullopt,
       R"({"one_time_keys":{"@bob:example.org":{"DEV1":"signed_curve25519"}},"timeout":10000})",
       {{"one_time_keys",
         {{"@bob:example.org", {{"DEV1", {{"signed_curve25519:AAAAHg", {{"key", "k"}}}}}}}}}},
       [](const MatrixApi& api) {
         return expectResult(api.claimKeys({{"@bob:example.org", {{"DEV1", "signed_curve25519"}}}}),
                             [](const ClaimKeysResponse& answer) {
                               EXPECT_FALSE(answer.failures.has_value());
                               EXPECT_EQ(answer.oneTimeKeys.at("@bob:example.org").at("DEV1"),
                                         (json{{"signed_curve25519:AAAAHg", {{"key", "k"}}}}));
                             });
       }},
      {"sendToDevice escapes its type and transaction id", "PUT",
       "/_matrix/client/v3/sendToDevice/m.room%2F..%3Fx%23y/tandrel-1%20%25%C3%A9", std::nullopt,
       R"({"messages":{"@bob:example.org":{"*":{"body":"hi"},"DEV1":{"a":1}}}})", json::object(),
       [](const MatrixApi& api) {
         return expectDone(api.sendToDevice(
             "m.room/..?x#y", "tandrel-1 %\xc3\xa9",
             {{"@bob:example.org", {{"DEV1", {{"a", 1}}}, {"*", {{"body", "hi"}}}}}}));
       }},
      {"uploadCrossSigningSignatures with failures",
       "POST",
       "/_matrix/client/v3/keys/signatures/upload",
       std::nullopt,
       R"({"@alice:example.org":{"DEV1":{"signed":true}}})",
       {{"failures", {{"@alice:example.org", {{"DEV1", {{"errcode", "M_INVALID_SIGNATURE"}}}}}}}},
       [](const MatrixApi& api) {
         return expectResult(api.uploadCrossSigningSignatures(
                                 {{"@alice:example.org", {{"DEV1", {{"signed", true}}}}}}),
                             [](const std::optional<Api::JsonByUserAndDevice>& failures) {
                               ASSERT_TRUE(failures.has_value());
                               EXPECT_EQ(failures->at("@alice:example.org").at("DEV1"),
                                         (json{{"errcode", "M_INVALID_SIGNATURE"}}));
                             });
       }},
      {"uploadCrossSigningSignatures without failures", "POST",
       "/_matrix/client/v3/keys/signatures/upload", std::nullopt, "{}", json::object(),
       [](const MatrixApi& api) {
         return expectResult(api.uploadCrossSigningSignatures({}),
                             [](const std::optional<Api::JsonByUserAndDevice>& failures) {
                               EXPECT_FALSE(failures.has_value());
                             });
       }},
      {"getRoomKeysVersionCurrent",
       "GET",
       "/_matrix/client/v3/room_keys/version",
       std::nullopt,
       std::nullopt,
       {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
        {"auth_data", {{"public_key", "pk"}}},
        {"count", 42},
        {"etag", "e1"},
        {"version", "3"}},
       [](const MatrixApi& api) {
         return expectResult(
             api.getRoomKeysVersionCurrent(), [](const GetRoomKeysVersionCurrentResponse& answer) {
               EXPECT_EQ(answer, (GetRoomKeysVersionCurrentResponse{
                                     BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2,
                                     {{"public_key", "pk"}},
                                     42,
                                     "e1",
                                     "3"}));
               EXPECT_EQ(
                   answer.toJson().dump(),
                   R"({"algorithm":"m.megolm_backup.v1.curve25519-aes-sha2","auth_data":{"public_key":"pk"},)"
                   R"("count":42,"etag":"e1","version":"3"})");
             });
       }},
      {"postRoomKeysVersion",
       "POST",
       "/_matrix/client/v3/room_keys/version",
       std::nullopt,
       R"({"algorithm":"m.megolm_backup.v1.curve25519-aes-sha2","auth_data":{"public_key":"pk","signatures":{}}})",
       {{"version", "4"}},
       [](const MatrixApi& api) {
         return expectResult(
             api.postRoomKeysVersion({{"signatures", json::object()}, {"public_key", "pk"}}),
             [](const std::string& version) { EXPECT_EQ(version, "4"); });
       }},
      {"getRoomKeys",
       "GET",
       "/_matrix/client/v3/room_keys/keys",
       "version=3",
       std::nullopt,
       {{"rooms", {{"!room:example.org", {{"sessions", {{"sess1", kBackupData}}}}}}}},
       [](const MatrixApi& api) {
         return expectResult(api.getRoomKeys("3"), [](const RoomKeys& keys) {
           const auto& data = keys.rooms.at("!room:example.org").sessions.at("sess1");
           EXPECT_EQ(data, (KeyBackupData{1, 0, true, kBackupData["session_data"]}));
         });
       }},
      {"getRoomKeyBySessionId escapes both ids", "GET",
       "/_matrix/client/v3/room_keys/keys/!room%3Aexample.org/a%2Fb%2Bc%3D%3F%23", "version=3+4",
       std::nullopt, kBackupData,
       [](const MatrixApi& api) {
         return expectResult(
             api.getRoomKeyBySessionId("!room:example.org", "a/b+c=?#", "3 4"),
             [](const KeyBackupData& data) { EXPECT_EQ(data.toJson(), kBackupData); });
       }},
      {"putRoomKeys",
       "PUT",
       "/_matrix/client/v3/room_keys/keys",
       "version=3",
       R"({"rooms":{"!room:example.org":{"sessions":{"sess1":{"first_message_index":1,"forwarded_count":0,)"
       R"("is_verified":true,"session_data":{"ciphertext":"c","ephemeral":"e","mac":"m"}}}}}})",
       {{"count", 10}, {"etag", "e2"}},
       [](const MatrixApi& api) {
         RoomKeys keys{{{"!room:example.org",
                         RoomKeyBackup{{{"sess1", KeyBackupData::fromJson(kBackupData)}}}}}};
         return expectResult(api.putRoomKeys("3", keys), [](const RoomKeysUpdateResponse& answer) {
           EXPECT_EQ(answer, (RoomKeysUpdateResponse{10, "e2"}));
         });
       }},
      {"getDevices keeps the answer's order",
       "GET",
       "/_matrix/client/v3/devices",
       std::nullopt,
       std::nullopt,
       {{"devices",
         {{{"device_id", "ZZZ"},
           {"display_name", "Phone"},
           {"last_seen_ip", "1.2.3.4"},
           {"last_seen_ts", 1700000000000}},
          {{"device_id", "AAA"}, {"display_name", nullptr}}}}},
       [](const MatrixApi& api) {
         return expectResult(
             api.getDevices(), [](const std::optional<std::vector<Device>>& devices) {
               ASSERT_TRUE(devices.has_value());
               EXPECT_EQ(*devices, (std::vector<Device>{{"ZZZ", "Phone", "1.2.3.4", 1700000000000},
                                                        {"AAA", {}, {}, {}}}));
             });
       }},
      {"getDevices without devices gives nothing", "GET", "/_matrix/client/v3/devices",
       std::nullopt, std::nullopt, json::object(),
       [](const MatrixApi& api) {
         return expectResult(api.getDevices(),
                             [](const std::optional<std::vector<Device>>& devices) {
                               EXPECT_FALSE(devices.has_value());
                             });
       }},
      {"updateDevice escapes the device id", "PUT",
       "/_matrix/client/v3/devices/DEV%2FICE%3Fx%23%20%C3%A9", std::nullopt,
       R"({"display_name":"My laptop"})", json::object(),
       [](const MatrixApi& api) {
         return expectDone(api.updateDevice("DEV/ICE?x# \xc3\xa9", "My laptop"));
       }},
      {"updateDevice without a name sends null", "PUT", "/_matrix/client/v3/devices/DEV1",
       std::nullopt, R"({"display_name":null})", json::object(),
       [](const MatrixApi& api) { return expectDone(api.updateDevice("DEV1")); }},
      {"uploadCrossSigningKeys with a dummy stage", "POST",
       "/_matrix/client/v3/keys/device_signing/upload", std::nullopt,
       R"({"auth":{"type":"m.login.dummy","session":"sess"},)"
       R"("master_key":{"keys":{"ed25519:base64+master":"base64+master"},"signatures":{},"usage":["master"],"user_id":"@alice:example.org"},)"
       R"("user_signing_key":{"keys":{"ed25519:u":"u"},"signatures":{},"usage":["user_signing"],"user_id":"@alice:example.org"}})",
       json::object(),
       [](const MatrixApi& api) {
         return expectDone(api.uploadCrossSigningKeys(
             std::make_shared<AuthenticationData>("m.login.dummy", "sess"),
             MatrixCrossSigningKey::fromJson(kMasterKeyJson), std::nullopt,
             MatrixCrossSigningKey("@alice:example.org", {"user_signing"}, {{"ed25519:u", "u"}})));
       }},
      {"uploadCrossSigningKeys with nothing given", "POST",
       "/_matrix/client/v3/keys/device_signing/upload", std::nullopt, "{}", json::object(),
       [](const MatrixApi& api) { return expectDone(api.uploadCrossSigningKeys()); }},
      {"deleteDevices with a password stage", "POST", "/_matrix/client/v3/delete_devices",
       std::nullopt,
       R"({"auth":{"type":"m.login.password","session":"s1","password":"pw",)"
       R"("identifier":{"type":"m.id.user","user":"@alice:example.org"}},"devices":["B","A"]})",
       json::object(),
       [](const MatrixApi& api) {
         return expectDone(api.deleteDevices(
             {"B", "A"}, std::make_shared<AuthenticationPassword>(
                             "pw", AuthenticationUserIdentifier("@alice:example.org"), "s1")));
       }},
      {"deleteDevices on the first attempt", "POST", "/_matrix/client/v3/delete_devices",
       std::nullopt, R"({"devices":[]})", json::object(),
       [](const MatrixApi& api) { return expectDone(api.deleteDevices({})); }},
  };
}

// The dehydrated-device calls go through the hand-written request.
std::vector<EndpointRow> dehydratedDeviceCases() {
  const std::string path = "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device";
  return {
      {"uploadDehydratedDevice with device keys",
       "PUT",
       path,
       std::nullopt,
       R"({"device_id":"CORabc123XYZ","initial_device_display_name":"Dehydrated Device",)"
       R"("device_data":{"algorithm":"a","device":"pickle"},"device_keys":{"algorithms":[],"device_id":"CORabc123XYZ",)"
       R"("keys":{"ed25519:CORabc123XYZ":"k"},"signatures":{},"user_id":"@alice:example.org"},)"
       R"("one_time_keys":{"o":1},"fallback_keys":{"f":1}})",
       {{"device_id", "CORabc123XYZ"}},
       [](const MatrixApi& api) {
         return expectResult(
             uploadDehydratedDevice(api, "CORabc123XYZ", {{"algorithm", "a"}, {"device", "pickle"}},
                                    MatrixDeviceKeys("@alice:example.org", "CORabc123XYZ", {},
                                                     {{"ed25519:CORabc123XYZ", "k"}}),
                                    {{"o", 1}}, {{"f", 1}}),
             [](const std::string& deviceId) { EXPECT_EQ(deviceId, "CORabc123XYZ"); });
       },
       AuthMode::whenSet},
      {"uploadDehydratedDevice without device keys",
       "PUT",
       path,
       std::nullopt,
       R"({"device_id":"CORabc123XYZ","initial_device_display_name":"Dehydrated Device",)"
       R"("device_data":{},"one_time_keys":{},"fallback_keys":{}})",
       {{"device_id", "SERVERSIDE"}},
       [](const MatrixApi& api) {
         return expectResult(
             uploadDehydratedDevice(api, "CORabc123XYZ", json::object(), std::nullopt,
                                    json::object(), json::object()),
             [](const std::string& deviceId) { EXPECT_EQ(deviceId, "SERVERSIDE"); });
       },
       AuthMode::whenSet},
      {"getDehydratedDevice",
       "GET",
       path,
       std::nullopt,
       std::nullopt,
       {{"device_id", "CORabc123XYZ"}, {"device_data", {{"algorithm", "a"}}}},
       [](const MatrixApi& api) {
         return expectResult(getDehydratedDevice(api), [](const DehydratedDevice& device) {
           EXPECT_EQ(device, (DehydratedDevice{"CORabc123XYZ", json{{"algorithm", "a"}}}));
           EXPECT_EQ(device.toJson().dump(),
                     R"({"device_id":"CORabc123XYZ","device_data":{"algorithm":"a"}})");
         });
       },
       AuthMode::whenSet},
      {"getDehydratedDeviceEvents, first page",
       "POST",
       path + "/CORabc123XYZ/events",
       "limit=100",
       "{}",
       {{"next_batch", "b1"},
        {"events",
         {{{"type", "m.room.encrypted"}, {"sender", "@bob:x"}, {"content", json::object()}}}}},
       [](const MatrixApi& api) {
         return expectResult(getDehydratedDeviceEvents(api, "CORabc123XYZ"),
                             [](const DehydratedDeviceEvents& page) {
                               EXPECT_EQ(page.nextBatch, "b1");
                               ASSERT_TRUE(page.events.has_value());
                               ASSERT_EQ(page.events->size(), 1u);
                               EXPECT_EQ(page.events->front().type, "m.room.encrypted");
                               EXPECT_EQ(page.events->front().senderId, "@bob:x");
                               EXPECT_FALSE(page.events->front().encryptedContent.has_value());
                             });
       },
       AuthMode::whenSet},
      {"getDehydratedDeviceEvents keeps a hostile id in its segment", "POST",
       path + "/DEV%2FICE%3Fx%3D1%23y%20%25%C3%A9/events", "limit=100", R"({"next_batch":"b1"})",
       json::object(),
       [](const MatrixApi& api) {
         return expectResult(getDehydratedDeviceEvents(api, "DEV/ICE?x=1#y %\xc3\xa9", "b1"),
                             [](const DehydratedDeviceEvents& page) {
                               EXPECT_FALSE(page.nextBatch.has_value());
                               EXPECT_FALSE(page.events.has_value());
                             });
       },
       AuthMode::whenSet},
  };
}

TEST_F(ApiKeysTest, EachOperationSendsItsRequestAndReadsItsAnswer) {
  for (const auto& c : keyCases()) tandrel::testing::runEndpointRow(server, api, c);
  for (const auto& c : dehydratedDeviceCases()) tandrel::testing::runEndpointRow(server, api, c);
}

TEST_F(ApiKeysTest, WithoutATokenNothingIsSent) {
  api.bearerToken.reset();
  server.allowUnmatchedRequests();
  for (const auto& c : keyCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(runUntilComplete(c.call(api)), async::StateError);
  }
  EXPECT_TRUE(server.requests().empty());

  // The hand-written request only leaves the token out.
  server.on("GET", "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device")
      .reply(200, {{"device_id", "D"}});
  runUntilComplete(getDehydratedDevice(api));
  EXPECT_FALSE(server.lastRequest().header("authorization").has_value());
}

TEST_F(ApiKeysTest, PathParametersCannotLeaveTheirSegment) {
  auto recorder = std::make_shared<AddressRecorder>();
  api.httpClient = std::make_shared<FixedTimeoutHttpClient>(recorder, std::chrono::seconds(5));
  const std::string events =
      server.baseUrl() + "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device/";

  struct Case {
    std::string deviceId;
    std::string segment;
  };
  for (const auto& c : std::vector<Case>{
           {"../../../v3/keys/upload", "..%2F..%2F..%2Fv3%2Fkeys%2Fupload"},
           {"..%2F", "..%252F"},
           {"a b+c&d=e;f,g", "a%20b%2Bc%26d%3De%3Bf%2Cg"},
           {"CORaZ09", "CORaZ09"},  // the ids this system makes stay as they are
       }) {
    SCOPED_TRACE(c.deviceId);
    EXPECT_THROW(runUntilComplete(getDehydratedDeviceEvents(api, c.deviceId)), HttpClientException);
    EXPECT_EQ(recorder->urls.back(), events + c.segment + "/events?limit=100");
  }

  // Resolution would drop a dot segment and the one before it, escaped or not.
  recorder->urls.clear();
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(runUntilComplete(getDehydratedDeviceEvents(api, id)), PathSegmentError);
    EXPECT_THROW(runUntilComplete(api.updateDevice(id, "x")), std::invalid_argument);
    EXPECT_THROW(runUntilComplete(api.getRoomKeyBySessionId("!r:x", id, "1")),
                 std::invalid_argument);
    EXPECT_THROW(runUntilComplete(api.sendToDevice(id, "txn", {})), std::invalid_argument);
    EXPECT_THROW(runUntilComplete(api.requestOpenIdToken(id, {})), std::invalid_argument);
  }
  EXPECT_TRUE(recorder->urls.empty());
  EXPECT_EQ(pathSegment("..."), "...");
}

TEST_F(ApiKeysTest, AnswersThatBreakTheirRecordFailTheCall) {
  using Call = std::function<async::Future<void>(const MatrixApi&)>;
  const Call upload = [](const MatrixApi& api) {
    return expectResult(api.uploadKeys(), [](const auto&) {});
  };
  const Call query = [](const MatrixApi& api) {
    return expectResult(api.queryKeys({}), [](const auto&) {});
  };
  const Call claim = [](const MatrixApi& api) {
    return expectResult(api.claimKeys({}), [](const auto&) {});
  };
  const Call signatures = [](const MatrixApi& api) {
    return expectResult(api.uploadCrossSigningSignatures({}), [](const auto&) {});
  };
  const Call version = [](const MatrixApi& api) {
    return expectResult(api.getRoomKeysVersionCurrent(), [](const auto&) {});
  };
  const Call newVersion = [](const MatrixApi& api) {
    return expectResult(api.postRoomKeysVersion(json::object()), [](const auto&) {});
  };
  const Call roomKeys = [](const MatrixApi& api) {
    return expectResult(api.getRoomKeys("1"), [](const auto&) {});
  };
  const Call put = [](const MatrixApi& api) {
    return expectResult(api.putRoomKeys("1", {}), [](const auto&) {});
  };
  const Call devices = [](const MatrixApi& api) {
    return expectResult(api.getDevices(), [](const auto&) {});
  };
  const Call dehydrated = [](const MatrixApi& api) {
    return expectResult(getDehydratedDevice(api), [](const auto&) {});
  };
  const Call dehydratedUpload = [](const MatrixApi& api) {
    return expectResult(uploadDehydratedDevice(api, "D", {}, std::nullopt, {}, {}),
                        [](const auto&) {});
  };
  const json version1 = {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                         {"auth_data", json::object()},
                         {"count", 1},
                         {"etag", "e"},
                         {"version", "1"}};
  const auto with = [](json object, const std::string& key, json value) {
    object[key] = std::move(value);
    return object;
  };
  const auto without = [](json object, const std::string& key) {
    object.erase(key);
    return object;
  };

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    json answer;
    Call call;
    std::string reason;  // part of the failure text
  };
  const std::string dehydratedPath =
      "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device";
  const std::vector<Case> cases = {
      {"no one-time key counts", "POST", "/_matrix/client/v3/keys/upload", json::object(), upload,
       "\"one_time_key_counts\" is missing"},
      {"a count that is a fraction",
       "POST",
       "/_matrix/client/v3/keys/upload",
       {{"one_time_key_counts", {{"signed_curve25519", 1.5}}}},
       upload,
       "one_time_key_counts\" must be an integer"},
      {"a count that is text",
       "POST",
       "/_matrix/client/v3/keys/upload",
       {{"one_time_key_counts", {{"signed_curve25519", "5"}}}},
       upload,
       "one_time_key_counts\" must be an integer"},
      {"a device's keys that are no object",
       "POST",
       "/_matrix/client/v3/keys/query",
       {{"device_keys", {{"@a:x", {{"DEV", "keys"}}}}}},
       query,
       "\"device_keys\" must be an object"},
      {"a device's keys without a device id",
       "POST",
       "/_matrix/client/v3/keys/query",
       {{"device_keys", {{"@a:x", {{"DEV", {{"user_id", "@a:x"}, {"keys", json::object()}}}}}}}},
       query,
       "\"device_id\" is missing"},
      {"a master key that is no object",
       "POST",
       "/_matrix/client/v3/keys/query",
       {{"master_keys", {{"@a:x", 1}}}},
       query,
       "\"master_keys\" must be an object"},
      {"failures that are no object",
       "POST",
       "/_matrix/client/v3/keys/query",
       {{"failures", {{"x.org", "down"}}}},
       query,
       "\"failures\" must be an object"},
      {"no one-time keys in a claim",
       "POST",
       "/_matrix/client/v3/keys/claim",
       {{"failures", json::object()}},
       claim,
       "\"one_time_keys\" is missing"},
      {"a claimed key map that is no object",
       "POST",
       "/_matrix/client/v3/keys/claim",
       {{"one_time_keys", {{"@a:x", {{"DEV", "key"}}}}}},
       claim,
       "\"one_time_keys\" must be an object"},
      {"signature failures that are no objects",
       "POST",
       "/_matrix/client/v3/keys/signatures/upload",
       {{"failures", {{"@a:x", "failed"}}}},
       signatures,
       "\"failures\" must be an object"},
      {"an unknown backup algorithm", "GET", "/_matrix/client/v3/room_keys/version",
       with(version1, "algorithm", "m.megolm_backup.v2"), version, "unknown algorithm"},
      {"a backup count that is text", "GET", "/_matrix/client/v3/room_keys/version",
       with(version1, "count", "1"), version, "\"count\" must be an integer"},
      {"no etag", "GET", "/_matrix/client/v3/room_keys/version", without(version1, "etag"), version,
       "\"etag\" is missing"},
      {"no new version", "POST", "/_matrix/client/v3/room_keys/version", json::object(), newVersion,
       "\"version\" is missing"},
      {"a backup session that is no object",
       "GET",
       "/_matrix/client/v3/room_keys/keys",
       {{"rooms", {{"!r:x", {{"sessions", {{"s", 1}}}}}}}},
       roomKeys,
       "KeyBackupData: expected a JSON object"},
      {"a backup session without its index",
       "GET",
       "/_matrix/client/v3/room_keys/keys",
       {{"rooms",
         {{"!r:x",
           {{"sessions",
             {{"s", without(kBackupData, "first_message_index")}, {"t", kBackupData}}}}}}}},
       roomKeys,
       "\"first_message_index\" is missing"},
      {"a room without sessions",
       "GET",
       "/_matrix/client/v3/room_keys/keys",
       {{"rooms", {{"!r:x", json::object()}}}},
       roomKeys,
       "\"sessions\" is missing"},
      {"an upload answer without etag",
       "PUT",
       "/_matrix/client/v3/room_keys/keys",
       {{"count", 1}},
       put,
       "\"etag\" is missing"},
      {"a device without its id",
       "GET",
       "/_matrix/client/v3/devices",
       {{"devices", {{{"display_name", "x"}}}}},
       devices,
       "\"device_id\" is missing"},
      {"a device whose name is no text",
       "GET",
       "/_matrix/client/v3/devices",
       {{"devices", {{{"device_id", "D"}, {"display_name", 5}}}}},
       devices,
       "\"display_name\" must be a string"},
      {"devices that are no list",
       "GET",
       "/_matrix/client/v3/devices",
       {{"devices", json::object()}},
       devices,
       "\"devices\" must be a list"},
      {"a dehydrated device without its id",
       "GET",
       dehydratedPath,
       {{"device_data", json::object()}},
       dehydrated,
       "\"device_id\" is missing"},
      {"a dehydrated upload answer without the id", "PUT", dehydratedPath, json::object(),
       dehydratedUpload, "\"device_id\" is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(c.method, c.path).reply(200, c.answer);
    EXPECT_THAT(failureOf<TypeError>(c.call(api)).what(), testing::HasSubstr(c.reason));
  }
}

TEST_F(ApiKeysTest, OperationsWithoutAResultStillNeedAJsonAnswer) {
  server.on("PUT", "/_matrix/client/v3/devices/D").replyRaw(200, "");
  EXPECT_THROW(runUntilComplete(api.updateDevice("D", "x")), FormatException);
  server.on("PUT", "/_matrix/client/v3/sendToDevice/m.dummy/t1")
      .reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
  EXPECT_EQ(failureOf<MatrixException>(api.sendToDevice("m.dummy", "t1", {})).error(),
            MatrixError::M_FORBIDDEN);
}

}  // namespace
}  // namespace matrix
