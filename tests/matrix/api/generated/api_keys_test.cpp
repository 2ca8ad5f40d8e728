/*
 * Checks the MatrixApi calls for encryption keys, to-device messages, key backups and devices, and
 * the free functions for dehydrated devices. Two functions build tables of cases, each with the
 * expected request, the answer to give and a callback that makes the call and checks the result;
 * the first test runs both tables. The test without a token runs the callbacks of the first table
 * again, this time expecting them to throw. The remaining tests check how ids are escaped into the
 * path, which answers are refused and with what message, and what happens on empty bodies and
 * error statuses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/path_segment.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device_matrix_api.hpp"
#include "tests/support/endpoint_cases.hpp"
#include "tests/support/matrix_api_fixture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::BrokenAnswerCase;
using tandrel::testing::runBrokenAnswerCases;
using tandrel::testing::EndpointCase;
using tandrel::testing::failureOf;
using tandrel::testing::runUntilComplete;

// The tests get their server and api from the base class. Some of them change api, by dropping the
// token or replacing the HTTP client.
class ApiKeysTest : public tandrel::testing::MatrixApiFixture {};

// Keeps the address of every request and sends none, for addresses that a
// real server would get but the loopback server refuses (it turns away any
// path whose decoded form climbs with "..").
class AddressRecorder : public HttpClient {
 public:
  // The address is stored before the failed future is returned. Callers therefore see
  // HttpClientException even when the address was built correctly, and tests must expect it.
  async::Future<StreamedResponse> send(HttpRequest request) override {
    urls.push_back(request.url);
    return async::Future<StreamedResponse>::error(HttpClientException("not sent"));
  }
  std::vector<std::string> urls;
};

// Holds a key that MatrixDeviceKeys has no field for, x_extra, next to the known ones. The upload
// and query cases expect it to survive being read and written again.
const json kDeviceKeysJson = {
    {"user_id", "@alice:example.org"},
    {"device_id", "JLAFKJWSCS"},
    {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
    {"keys", {{"curve25519:JLAFKJWSCS", "3C5BFWi2Y8"}, {"ed25519:JLAFKJWSCS", "lEuiRJBit0"}}},
    {"signatures", {{"@alice:example.org", {{"ed25519:JLAFKJWSCS", "dSO80A01XiigH3uBiDVx"}}}}},
    {"unsigned", {{"device_display_name", "Alice's phone"}}},
    {"x_extra", {1, 2}},
};

// It has no signatures on purpose: reading it must work, and writing it again adds an empty
// signatures object, as the body expected by the cross-signing upload shows.
const json kMasterKeyJson = {
    {"user_id", "@alice:example.org"},
    {"usage", {"master"}},
    {"keys", {{"ed25519:base64+master", "base64+master"}}},
};

// Used in both directions: as an answer to be read and, after being read, as part of an uploaded
// body. The last tests also derive a broken entry from it.
const json kBackupData = {
    {"first_message_index", 1},
    {"forwarded_count", 0},
    {"is_verified", true},
    {"session_data", {{"ciphertext", "c"}, {"ephemeral", "e"}, {"mac", "m"}}}};

// Every key, device and key-backup operation: what it sends and what it reads.
std::vector<EndpointCase> keyCases() {
  using Map = std::map<std::string, std::int64_t>;
  // The fields are named because rows leave out those they do not need, which then keep the
  // defaults of EndpointCase. The callbacks capture nothing, so they stay valid after this
  // function returns, and each call builds a fresh table.
  return {
      {.name = "uploadKeys with every key",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/upload",
       .body =
           R"({"device_keys":{"algorithms":["m.olm.v1.curve25519-aes-sha2","m.megolm.v1.aes-sha2"],)"
           R"("device_id":"JLAFKJWSCS","keys":{"curve25519:JLAFKJWSCS":"3C5BFWi2Y8","ed25519:JLAFKJWSCS":"lEuiRJBit0"},)"
           R"("signatures":{"@alice:example.org":{"ed25519:JLAFKJWSCS":"dSO80A01XiigH3uBiDVx"}},)"
           R"("unsigned":{"device_display_name":"Alice's phone"},"user_id":"@alice:example.org","x_extra":[1,2]},)"
           R"("fallback_keys":{"signed_curve25519:AAAAGj":{"fallback":true,"key":"f"}},)"
           R"("one_time_keys":{"signed_curve25519:AAAAHQ":{"key":"k"}}})",
       .answer = {{"one_time_key_counts", {{"curve25519", 10}, {"signed_curve25519", 20}}}},
       .call =
           [](MatrixApi& api) {
             // The arguments go device keys, fallback keys, one-time keys. The values "f" and "k"
             // differ so that swapping the two maps would show in the body. nlohmann::json sorts
             // its keys, which is why "fallback" stands before "key" in the expected text although
             // it is given second.
             const auto counts = runUntilComplete(api.uploadKeys(
                 record::read<MatrixDeviceKeys>(kDeviceKeysJson),
                 json{{"signed_curve25519:AAAAGj", {{"key", "f"}, {"fallback", true}}}},
                 json{{"signed_curve25519:AAAAHQ", {{"key", "k"}}}}));
             EXPECT_EQ(counts, (Map{{"curve25519", 10}, {"signed_curve25519", 20}}));
           }},
      {.name = "uploadKeys without keys still sends both key maps",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/upload",
       .body = R"({"fallback_keys":null,"one_time_keys":{}})",
       .answer = {{"one_time_key_counts", json::object()}},
       .call =
           [](MatrixApi& api) {
             // The two missing values are treated differently: absent device keys are left out of
             // the body, while absent fallback keys are sent as null. The one-time keys go out as
             // the empty object given.
             const auto counts =
                 runUntilComplete(api.uploadKeys(std::nullopt, std::nullopt, json::object()));
             EXPECT_TRUE(counts.empty());
           }},
      {.name = "queryKeys with a timeout",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/query",
       .body =
           R"({"device_keys":{"@alice:example.org":[],"@bob:example.org":["DEV1","DEV2"]},"timeout":10000})",
       .answer = {{"device_keys", {{"@alice:example.org", {{"JLAFKJWSCS", kDeviceKeysJson}}}}},
                  {"failures", {{"other.org", {{"errcode", "M_UNKNOWN"}}}}},
                  {"master_keys", {{"@alice:example.org", kMasterKeyJson}}}},
       .call =
           [](MatrixApi& api) {
             // An empty device list is sent as [] and its user is not dropped from the body. The
             // second argument is copied into the body as the timeout.
             const auto answer = runUntilComplete(api.queryKeys(
                 {{"@alice:example.org", {}}, {"@bob:example.org", {"DEV1", "DEV2"}}}, 10000));
             ASSERT_TRUE(answer.deviceKeys.has_value());
             const auto& device = answer.deviceKeys->at("@alice:example.org").at("JLAFKJWSCS");
             EXPECT_EQ(device.deviceId, "JLAFKJWSCS");
             // Compares the whole device after a round trip, so a key lost in reading or writing,
             // such as x_extra or unsigned, would show here.
             EXPECT_EQ(record::write<json>(device), kDeviceKeysJson);
             EXPECT_EQ(answer.failures,
                       (std::map<std::string, json>{{"other.org", {{"errcode", "M_UNKNOWN"}}}}));
             ASSERT_TRUE(answer.masterKeys.has_value());
             EXPECT_EQ(answer.masterKeys->at("@alice:example.org").identifier(), "base64+master");
             // Maps the answer does not name stay std::nullopt and do not turn into empty maps.
             EXPECT_FALSE(answer.selfSigningKeys.has_value());
             EXPECT_FALSE(answer.userSigningKeys.has_value());
           }},
      {.name = "queryKeys leaves out each device or key it cannot read, and only that",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/query",
       .body = R"({"device_keys":{"@alice:example.org":[]}})",
       .answer = {{"device_keys",
                   {{"@alice:example.org",
                     {{"JLAFKJWSCS", kDeviceKeysJson},
                      {"NOOBJECT", "keys"},
                      {"NOID", {{"user_id", "@alice:example.org"}, {"keys", json::object()}}}}}}},
                  {"master_keys", {{"@alice:example.org", kMasterKeyJson}, {"@eve:example.org", 1}}}},
       .call =
           [](MatrixApi& api) {
             // Of the three devices one survives: NOOBJECT is a string and NOID has no device_id.
             // The number given as a master key is dropped too. One unreadable entry must not cost
             // the caller the readable ones.
             const auto answer = runUntilComplete(api.queryKeys({{"@alice:example.org", {}}}));
             ASSERT_TRUE(answer.deviceKeys.has_value());
             const auto& devices = answer.deviceKeys->at("@alice:example.org");
             ASSERT_EQ(devices.size(), 1u);
             EXPECT_EQ(devices.at("JLAFKJWSCS").deviceId, "JLAFKJWSCS");
             ASSERT_TRUE(answer.masterKeys.has_value());
             // The user with the unreadable key is missing from the map and not present with an
             // empty key.
             EXPECT_EQ(answer.masterKeys->size(), 1u);
             EXPECT_EQ(answer.masterKeys->at("@alice:example.org").identifier(), "base64+master");
           }},
      {.name = "queryKeys without a timeout sends none",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/query",
       .body = R"({"device_keys":{"@bob:example.org":["DEV1"]}})",
       .call =
           [](MatrixApi& api) {
             const auto answer = runUntilComplete(api.queryKeys({{"@bob:example.org", {"DEV1"}}}));
             EXPECT_FALSE(answer.deviceKeys.has_value());
             // Absent fields are not written at all, not even as null, so a record read from
             // nothing writes an empty object.
             EXPECT_EQ(record::write(answer), nlohmann::ordered_json::object());
           }},
      {.name = "claimKeys always waits 10 s",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/claim",
       .body =
           R"({"one_time_keys":{"@bob:example.org":{"DEV1":"signed_curve25519"}},"timeout":10000})",
       .answer = {{"one_time_keys",
                   {{"@bob:example.org",
                     {{"DEV1", {{"signed_curve25519:AAAAHg", {{"key", "k"}}}}}}}}}},
       .call =
           [](MatrixApi& api) {
             // The caller gives no timeout here; the 10000 in the body comes from the call itself.
             const auto answer = runUntilComplete(
                 api.claimKeys({{"@bob:example.org", {{"DEV1", "signed_curve25519"}}}}));
             EXPECT_FALSE(answer.failures.has_value());
             // The claimed keys are left as plain JSON under the device, with the key's name still
             // inside, so the caller has to take them apart.
             EXPECT_EQ(answer.oneTimeKeys.at("@bob:example.org").at("DEV1"),
                       (json{{"signed_curve25519:AAAAHg", {{"key", "k"}}}}));
           }},
      {.name = "sendToDevice escapes its type and transaction id",
       .method = "PUT",
       .rawPath = "/_matrix/client/v3/sendToDevice/m.room%2F..%3Fx%23y/tandrel-1%20%25%C3%A9",
       .body = R"({"messages":{"@bob:example.org":{"*":{"body":"hi"},"DEV1":{"a":1}}}})",
       .call =
           [](MatrixApi& api) {
             // Both values are one segment each. In "m.room/..?x#y" the slash becomes %2F, and the
             // dots can stay because they no longer form a segment of their own. In the
             // transaction id the space becomes %20 and the percent sign %25.
             runUntilComplete(api.sendToDevice(
                 "m.room/..?x#y", "tandrel-1 %\xc3\xa9",
                 {{"@bob:example.org", {{"DEV1", {{"a", 1}}}, {"*", {{"body", "hi"}}}}}}));
           }},
      {.name = "uploadCrossSigningSignatures with failures",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/signatures/upload",
       .body = R"({"@alice:example.org":{"DEV1":{"signed":true}}})",
       .answer = {{"failures",
                   {{"@alice:example.org", {{"DEV1", {{"errcode", "M_INVALID_SIGNATURE"}}}}}}}},
       .call =
           [](MatrixApi& api) {
             // A successful status can still carry failures for single devices. They come back as
             // the result and are not thrown, so callers have to look at them.
             const auto failures = runUntilComplete(api.uploadCrossSigningSignatures(
                 {{"@alice:example.org", {{"DEV1", {{"signed", true}}}}}}));
             ASSERT_TRUE(failures.has_value());
             EXPECT_EQ(failures->at("@alice:example.org").at("DEV1"),
                       (json{{"errcode", "M_INVALID_SIGNATURE"}}));
           }},
      {.name = "uploadCrossSigningSignatures without failures",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/signatures/upload",
       .body = "{}",
       .call =
           [](MatrixApi& api) {
             // An empty map is still sent, as the body {}. An answer without failures gives
             // std::nullopt and not an empty map.
             const auto failures = runUntilComplete(api.uploadCrossSigningSignatures({}));
             EXPECT_FALSE(failures.has_value());
           }},
      {.name = "getRoomKeysVersionCurrent",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/room_keys/version",
       .answer = {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                  {"auth_data", {{"public_key", "pk"}}},
                  {"count", 42},
                  {"etag", "e1"},
                  {"version", "3"}},
       .call =
           [](MatrixApi& api) {
             const auto answer = runUntilComplete(api.getRoomKeysVersionCurrent());
             // Filled by position: algorithm, auth_data, count, etag, version. The algorithm has
             // become an enumerator, while auth_data stays JSON.
             EXPECT_EQ(answer, (GetRoomKeysVersionCurrentResponse{
                                   BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2,
                                   {{"public_key", "pk"}},
                                   42,
                                   "e1",
                                   "3"}));
             // Comparing the dumped text checks the order of the fields as well as their values,
             // and shows that the enumerator turns back into the same wire name.
             EXPECT_EQ(
                 record::write(answer).dump(),
                 R"({"algorithm":"m.megolm_backup.v1.curve25519-aes-sha2","auth_data":{"public_key":"pk"},)"
                 R"("count":42,"etag":"e1","version":"3"})");
           }},
      {.name = "postRoomKeysVersion",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/room_keys/version",
       .body =
           R"({"algorithm":"m.megolm_backup.v1.curve25519-aes-sha2","auth_data":{"public_key":"pk","signatures":{}}})",
       .answer = {{"version", "4"}},
       .call =
           [](MatrixApi& api) {
             // The caller passes the auth data alone and the call adds the algorithm. public_key
             // comes first in the body because nlohmann::json sorts its keys.
             const auto version = runUntilComplete(
                 api.postRoomKeysVersion({{"signatures", json::object()}, {"public_key", "pk"}}));
             EXPECT_EQ(version, "4");
           }},
      {.name = "getRoomKeys",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/room_keys/keys",
       .rawQuery = "version=3",
       .answer = {{"rooms", {{"!room:example.org", {{"sessions", {{"sess1", kBackupData}}}}}}}},
       .call =
           [](MatrixApi& api) {
             const auto keys = runUntilComplete(api.getRoomKeys("3"));
             const auto& data = keys.rooms.at("!room:example.org").sessions.at("sess1");
             // Filled by position: first message index 1, forwarded count 0, verified, session
             // data.
             EXPECT_EQ(data, (KeyBackupData{1, 0, true, kBackupData["session_data"]}));
           }},
      {.name = "getRoomKeyBySessionId escapes both ids",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/room_keys/keys/!room%3Aexample.org/a%2Fb%2Bc%3D%3F%23",
       .rawQuery = "version=3+4",
       .answer = kBackupData,
       .call =
           [](MatrixApi& api) {
             // A session id may hold characters of base64, so "/", "+" and "=" are escaped as %2F,
             // %2B and %3D. The version goes into the query, where its space becomes "+" and not
             // %20.
             const auto data = runUntilComplete(
                 api.getRoomKeyBySessionId("!room:example.org", "a/b+c=?#", "3 4"));
             // The answer is the session itself without a map around it, and it must write back to
             // the very JSON it was read from.
             EXPECT_EQ(record::write(data), kBackupData);
           }},
      {.name = "putRoomKeys",
       .method = "PUT",
       .rawPath = "/_matrix/client/v3/room_keys/keys",
       .rawQuery = "version=3",
       .body =
           R"({"rooms":{"!room:example.org":{"sessions":{"sess1":{"first_message_index":1,"forwarded_count":0,)"
           R"("is_verified":true,"session_data":{"ciphertext":"c","ephemeral":"e","mac":"m"}}}}}})",
       .answer = {{"count", 10}, {"etag", "e2"}},
       .call =
           [](MatrixApi& api) {
             // The nesting mirrors the body: RoomKeys holds a map from room id to RoomKeyBackup,
             // which holds a map from session id to KeyBackupData. That is where the rooms and
             // sessions levels of the expected text come from.
             RoomKeys keys{{{"!room:example.org",
                             RoomKeyBackup{{{"sess1", record::read<KeyBackupData>(kBackupData)}}}}}};

             const auto answer = runUntilComplete(api.putRoomKeys("3", keys));
             EXPECT_EQ(answer, (RoomKeysUpdateResponse{10, "e2"}));
           }},
      {.name = "getDevices keeps the answer's order",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/devices",
       .answer = {{"devices",
                   {{{"device_id", "ZZZ"},
                     {"display_name", "Phone"},
                     {"last_seen_ip", "1.2.3.4"},
                     {"last_seen_ts", 1700000000000}},
                    {{"device_id", "AAA"}, {"display_name", nullptr}}}}},
       .call =
           [](MatrixApi& api) {
             // The ids arrive as ZZZ, then AAA, so a result that had been sorted would fail the
             // comparison.
             const auto devices = runUntilComplete(api.getDevices());
             // Stops the callback here if there is no list, since the next check dereferences the
             // optional.
             ASSERT_TRUE(devices.has_value());
             // The second device gives null for its name and leaves out the last two fields. Null
             // and absent both read as an empty optional.
             EXPECT_EQ(*devices, (std::vector<Device>{{"ZZZ", "Phone", "1.2.3.4", 1700000000000},
                                                      {"AAA", {}, {}, {}}}));
           }},
      {.name = "getDevices without devices gives nothing",
       .method = "GET",
       .rawPath = "/_matrix/client/v3/devices",
       .call =
           [](MatrixApi& api) {
             // An answer without the devices key is not an error. The caller can tell it from an
             // empty list, because the result is std::nullopt.
             const auto devices = runUntilComplete(api.getDevices());
             EXPECT_FALSE(devices.has_value());
           }},
      {.name = "updateDevice escapes the device id",
       .method = "PUT",
       .rawPath = "/_matrix/client/v3/devices/DEV%2FICE%3Fx%23%20%C3%A9",
       .body = R"({"display_name":"My laptop"})",
       .call =
           [](MatrixApi& api) {
             runUntilComplete(api.updateDevice("DEV/ICE?x# \xc3\xa9", "My laptop"));
           }},
      {.name = "updateDevice without a name sends null",
       .method = "PUT",
       .rawPath = "/_matrix/client/v3/devices/DEV1",
       .body = R"({"display_name":null})",
       .call = [](MatrixApi& api) { runUntilComplete(api.updateDevice("DEV1")); }},
      {.name = "uploadCrossSigningKeys with a dummy stage",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/device_signing/upload",
       .body =
           R"({"auth":{"type":"m.login.dummy","session":"sess"},)"
           R"("master_key":{"keys":{"ed25519:base64+master":"base64+master"},"signatures":{},"usage":["master"],"user_id":"@alice:example.org"},)"
           R"("user_signing_key":{"keys":{"ed25519:u":"u"},"signatures":{},"usage":["user_signing"],"user_id":"@alice:example.org"}})",
       .call =
           [](MatrixApi& api) {
             // The arguments go authentication, master key, self-signing key, user-signing key.
             // The missing third one is left out of the body and not sent as null. The last key is
             // built without signatures and still writes an empty signatures object.
             runUntilComplete(api.uploadCrossSigningKeys(
                 std::make_shared<AuthenticationData>("m.login.dummy", "sess"),
                 record::read<MatrixCrossSigningKey>(kMasterKeyJson), std::nullopt,
                 MatrixCrossSigningKey("@alice:example.org", {"user_signing"},
                                       {{"ed25519:u", "u"}})));
           }},
      {.name = "uploadCrossSigningKeys with nothing given",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/keys/device_signing/upload",
       .body = "{}",
       .call = [](MatrixApi& api) { runUntilComplete(api.uploadCrossSigningKeys()); }},
      {.name = "deleteDevices with a password stage",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/delete_devices",
       .body =
           R"({"auth":{"type":"m.login.password","session":"s1","password":"pw",)"
           R"("identifier":{"type":"m.id.user","user":"@alice:example.org"}},"devices":["B","A"]})",
       .call =
           [](MatrixApi& api) {
             // The device ids keep the order given, B before A. AuthenticationPassword takes the
             // password, the identifier and then the session, while the body puts type and session
             // first.
             runUntilComplete(api.deleteDevices(
                 {"B", "A"}, std::make_shared<AuthenticationPassword>(
                                 "pw", AuthenticationUserIdentifier("@alice:example.org"), "s1")));
           }},
      {.name = "deleteDevices on the first attempt",
       .method = "POST",
       .rawPath = "/_matrix/client/v3/delete_devices",
       .body = R"({"devices":[]})",
       .call = [](MatrixApi& api) { runUntilComplete(api.deleteDevices({})); }},
  };
}

// The dehydrated-device calls go through the hand-written request.
std::vector<EndpointCase> dehydratedDeviceCases() {
  // Shared by the rows of this table; the events rows append the device id and "/events" to it.
  const std::string path = "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device";
  return {
      {.name = "uploadDehydratedDevice with device keys",
       .method = "PUT",
       .rawPath = path,
       .body =
           R"({"device_id":"CORabc123XYZ","initial_device_display_name":"Dehydrated Device",)"
           R"("device_data":{"algorithm":"a","device":"pickle"},"device_keys":{"algorithms":[],"device_id":"CORabc123XYZ",)"
           R"("keys":{"ed25519:CORabc123XYZ":"k"},"signatures":{},"user_id":"@alice:example.org"},)"
           R"("one_time_keys":{"o":1},"fallback_keys":{"f":1}})",
       .answer = {{"device_id", "CORabc123XYZ"}},
       .call =
           [](MatrixApi& api) {
             // Here the one-time keys come before the fallback keys, the reverse of uploadKeys.
             // The letters "o" and "f" would show a swap in the body. The display name is not an
             // argument; the call adds it.
             const auto deviceId = runUntilComplete(uploadDehydratedDevice(
                 api, "CORabc123XYZ", {{"algorithm", "a"}, {"device", "pickle"}},
                 MatrixDeviceKeys("@alice:example.org", "CORabc123XYZ", {},
                                  {{"ed25519:CORabc123XYZ", "k"}}),
                 {{"o", 1}}, {{"f", 1}}));
             EXPECT_EQ(deviceId, "CORabc123XYZ");
           }},
      {.name = "uploadDehydratedDevice without device keys",
       .method = "PUT",
       .rawPath = path,
       .body = R"({"device_id":"CORabc123XYZ","initial_device_display_name":"Dehydrated Device",)"
               R"("device_data":{},"one_time_keys":{},"fallback_keys":{}})",
       .answer = {{"device_id", "SERVERSIDE"}},
       .call =
           [](MatrixApi& api) {
             // Missing device keys are left out of the body, while the three empty objects are
             // sent as they are.
             const auto deviceId = runUntilComplete(
                 uploadDehydratedDevice(api, "CORabc123XYZ", json::object(), std::nullopt,
                                        json::object(), json::object()));
             // The answer names another id than the one sent, which shows that the result comes
             // from the server and is not an echo of the argument.
             EXPECT_EQ(deviceId, "SERVERSIDE");
           }},
      {.name = "getDehydratedDevice",
       .method = "GET",
       .rawPath = path,
       .answer = {{"device_id", "CORabc123XYZ"}, {"device_data", {{"algorithm", "a"}}}},
       .call =
           [](MatrixApi& api) {
             const auto device = runUntilComplete(getDehydratedDevice(api));
             EXPECT_EQ(device, (DehydratedDevice{"CORabc123XYZ", json{{"algorithm", "a"}}}));
             // The text comparison fixes the order of the written fields: device_id comes before
             // device_data, which is not alphabetical.
             EXPECT_EQ(record::write(device).dump(),
                       R"({"device_id":"CORabc123XYZ","device_data":{"algorithm":"a"}})");
           }},
      {.name = "getDehydratedDeviceEvents, first page",
       .method = "POST",
       .rawPath = path + "/CORabc123XYZ/events",
       .rawQuery = "limit=100",
       .body = "{}",
       .answer =
           {{"next_batch", "b1"},
            {"events",
             {{{"type", "m.room.encrypted"}, {"sender", "@bob:x"}, {"content", json::object()}}}}},
       .call =
           [](MatrixApi& api) {
             // Without a page token the body is an empty object. The limit of 100 is not an
             // argument here, so it comes from the function and goes into the query.
             const auto page = runUntilComplete(getDehydratedDeviceEvents(api, "CORabc123XYZ"));
             EXPECT_EQ(page.nextBatch, "b1");
             ASSERT_TRUE(page.events.has_value());
             ASSERT_EQ(page.events->size(), 1u);
             EXPECT_EQ(page.events->front().type, "m.room.encrypted");
             EXPECT_EQ(page.events->front().senderId, "@bob:x");
             // The event's type says it is encrypted, but its content is empty. Reading it gives
             // no encryptedContent and does not fail the whole page.
             EXPECT_FALSE(page.events->front().encryptedContent.has_value());
           }},
      {.name = "getDehydratedDeviceEvents keeps a hostile id in its segment",
       .method = "POST",
       .rawPath = path + "/DEV%2FICE%3Fx%3D1%23y%20%25%C3%A9/events",
       .rawQuery = "limit=100",
       .body = R"({"next_batch":"b1"})",
       .call =
           [](MatrixApi& api) {
             // The page token goes into the body as next_batch, not into the query. In the id, "="
             // is escaped as %3D and the percent sign as %25, along with the slash, "?", "#" and
             // the space.
             const auto page =
                 runUntilComplete(getDehydratedDeviceEvents(api, "DEV/ICE?x=1#y %\xc3\xa9", "b1"));
             // An answer that names neither field still reads as a page, with both left empty.
             EXPECT_FALSE(page.nextBatch.has_value());
             EXPECT_FALSE(page.events.has_value());
           }},
  };
}

// Both tables run against the same server and api, one after the other.
TEST_F(ApiKeysTest, EachOperationSendsItsRequestAndReadsItsAnswer) {
  tandrel::testing::runEndpointCases(server, api, keyCases());
  tandrel::testing::runEndpointCases(server, api, dehydratedDeviceCases());
}

TEST_F(ApiKeysTest, WithoutATokenNothingIsSent) {
  api.bearerToken.reset();
  server.allowUnmatchedRequests();
  // Only the first table is used, because the calls for dehydrated devices do go out without a
  // token, as the end of this test shows.
  for (const auto& c : keyCases()) {
    SCOPED_TRACE(c.name);
    // The callbacks are the ones from the table. runUntilComplete throws inside them before their
    // own checks on the result are reached, so the missing answers do not matter.
    EXPECT_THROW(c.call(api), async::StateError);
  }
  EXPECT_TRUE(server.requests().empty());

  // The hand-written request only leaves the token out.
  server.on("GET", "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device")
      .reply(200, {{"device_id", "D"}});
  // The answer has no device_data, and the call still succeeds. The same answer without device_id
  // would fail.
  runUntilComplete(getDehydratedDevice(api));
  EXPECT_FALSE(server.lastRequest().header("authorization").has_value());
}

// Checks escaping on the addresses handed to the HTTP client. The first loop takes ids that can be
// escaped, the second takes ids that must be refused before a request is made.
TEST_F(ApiKeysTest, PathParametersCannotLeaveTheirSegment) {
  auto recorder = std::make_shared<AddressRecorder>();
  api.httpClient = std::make_shared<FixedTimeoutHttpClient>(recorder, std::chrono::seconds(5));
  const std::string events =
      server.baseUrl() + "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device/";

  struct Case {
    std::string deviceId;
    std::string segment;
  };
  // The percent sign is escaped too: "..%2F" becomes ..%252F, so decoding it once gives back the
  // id and not a slash. In the third id the space becomes %20 and "+" becomes %2B, which keeps the
  // two apart.
  for (const auto& c : std::vector<Case>{
           {"../../../v3/keys/upload", "..%2F..%2F..%2Fv3%2Fkeys%2Fupload"},
           {"..%2F", "..%252F"},
           {"a b+c&d=e;f,g", "a%20b%2Bc%26d%3De%3Bf%2Cg"},
           {"CORaZ09", "CORaZ09"},  // the ids this system makes stay as they are
       }) {
    SCOPED_TRACE(c.deviceId);
    // The exception is the recorder's own and says that the request got as far as the HTTP client.
    // A refused id would fail with another type and leave no address.
    EXPECT_THROW(runUntilComplete(getDehydratedDeviceEvents(api, c.deviceId)), HttpClientException);
    EXPECT_EQ(recorder->urls.back(), events + c.segment + "/events?limit=100");
  }

  // Resolution would drop a dot segment and the one before it, escaped or not.
  recorder->urls.clear();
  // The five calls put the dots in different places: the id of a dehydrated device, a device id, a
  // session id behind a valid room id, an event type and a user id.
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    // The dehydrated-device call is checked for PathSegmentError, the MatrixApi methods for
    // std::invalid_argument.
    EXPECT_THROW(runUntilComplete(getDehydratedDeviceEvents(api, id)), PathSegmentError);
    EXPECT_THROW(runUntilComplete(api.updateDevice(id, "x")), std::invalid_argument);
    EXPECT_THROW(runUntilComplete(api.getRoomKeyBySessionId("!r:x", id, "1")),
                 std::invalid_argument);
    EXPECT_THROW(runUntilComplete(api.sendToDevice(id, "txn", {})), std::invalid_argument);
    EXPECT_THROW(runUntilComplete(api.requestOpenIdToken(id, {})), std::invalid_argument);
  }
  EXPECT_TRUE(recorder->urls.empty());
  // Three dots have no special meaning in a path, so the check must match "." and ".." exactly and
  // not refuse whatever consists of dots.
  EXPECT_EQ(pathSegment("..."), "...");
}

// Each case gives an answer with status 200 and valid JSON whose shape breaks what the operation
// reads. The call has to fail with a message that names the faulty field.
TEST_F(ApiKeysTest, AnswersThatBreakTheirRecordFailTheCall) {
  using Call = std::function<void(MatrixApi&)>;
  // These callbacks drop the result and check nothing themselves. Their arguments are as small as
  // possible, since the answer alone decides the outcome.
  const Call upload = [](MatrixApi& api) { runUntilComplete(api.uploadKeys()); };
  const Call query = [](MatrixApi& api) { runUntilComplete(api.queryKeys({})); };
  const Call claim = [](MatrixApi& api) { runUntilComplete(api.claimKeys({})); };
  const Call signatures = [](MatrixApi& api) {
    runUntilComplete(api.uploadCrossSigningSignatures({}));
  };
  const Call version = [](MatrixApi& api) { runUntilComplete(api.getRoomKeysVersionCurrent()); };
  const Call newVersion = [](MatrixApi& api) {
    runUntilComplete(api.postRoomKeysVersion(json::object()));
  };
  const Call roomKeys = [](MatrixApi& api) { runUntilComplete(api.getRoomKeys("1")); };
  const Call put = [](MatrixApi& api) { runUntilComplete(api.putRoomKeys("1", {})); };
  const Call devices = [](MatrixApi& api) { runUntilComplete(api.getDevices()); };
  const Call dehydrated = [](MatrixApi& api) { runUntilComplete(getDehydratedDevice(api)); };
  const Call dehydratedUpload = [](MatrixApi& api) {
    runUntilComplete(uploadDehydratedDevice(api, "D", {}, std::nullopt, {}, {}));
  };
  // A complete, readable answer. The cases derive theirs from it with one change each, so the
  // message can only concern the changed field.
  const json version1 = {{"algorithm", "m.megolm_backup.v1.curve25519-aes-sha2"},
                         {"auth_data", json::object()},
                         {"count", 1},
                         {"etag", "e"},
                         {"version", "1"}};
  // Takes the object by value, so each case changes its own copy and version1 stays whole for the
  // next one.
  const auto with = [](json object, const std::string& key, json value) {
    object[key] = std::move(value);
    return object;
  };
  // Copies like the helper above, which matters for kBackupData too, since it is constant and
  // shared with the table of cases.
  const auto without = [](json object, const std::string& key) {
    object.erase(key);
    return object;
  };

  const std::string dehydratedPath =
      "/_matrix/client/unstable/org.matrix.msc3814.v1/dehydrated_device";
  // The values of a row go by position: name, method, path, answer, callback, expected message
  // text. Counts must be whole numbers, so both 1.5 and "5" are refused. Backups are read
  // strictly: a bad session "s" fails the call although "t" beside it is good, whereas queryKeys
  // drops single unreadable devices. That tolerance ends one level up, where a user's devices must
  // still be an object.
  const std::vector<BrokenAnswerCase> cases = {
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
      {"a user's devices that are no object",
       "POST",
       "/_matrix/client/v3/keys/query",
       {{"device_keys", {{"@a:x", "devices"}}}},
       query,
       "\"device_keys\" must be an object"},
      {"master keys that are no object",
       "POST",
       "/_matrix/client/v3/keys/query",
       {{"master_keys", 1}},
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
  runBrokenAnswerCases(server, api, cases);
}

TEST_F(ApiKeysTest, OperationsWithoutAResultStillNeedAJsonAnswer) {
  // The status says success, but the body is empty and so not JSON. The call has no result to read
  // from it and must still fail with FormatException.
  server.on("PUT", "/_matrix/client/v3/devices/D").replyRaw(200, "");
  EXPECT_THROW(runUntilComplete(api.updateDevice("D", "x")), FormatException);
  server.on("PUT", "/_matrix/client/v3/sendToDevice/m.dummy/t1")
      .reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
  // With an error status the body's errcode decides the error the caller sees, here M_FORBIDDEN,
  // also for a call that has no result.
  EXPECT_EQ(failureOf<MatrixException>(api.sendToDevice("m.dummy", "t1", {})).error(),
            MatrixError::M_FORBIDDEN);
}

}  // namespace
}  // namespace matrix
