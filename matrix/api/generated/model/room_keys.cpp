#include "matrix/api/generated/model/room_keys.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

constexpr auto kAlgorithm = wireEnum<BackupAlgorithm>(
    "BackupAlgorithm",
    {{BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2, "m.megolm_backup.v1.curve25519-aes-sha2",
      "mMegolmBackupV1Curve25519AesSha2"}});

}  // namespace

std::string_view wire(BackupAlgorithm algorithm) { return kAlgorithm.wire(algorithm); }

std::string toString(BackupAlgorithm algorithm) { return kAlgorithm.toString(algorithm); }

template <>
std::optional<BackupAlgorithm> fromWire<BackupAlgorithm>(std::string_view text) {
  return kAlgorithm.fromWire(text);
}

// --- KeyBackupData ----------------------------------------------------------

KeyBackupData KeyBackupData::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "KeyBackupData";
  const RecordReader read(json, record);
  return {read.required<std::int64_t>("first_message_index"),
          read.required<std::int64_t>("forwarded_count"),
          read.required<bool>("is_verified"),
          read.required<JsonObject>("session_data")};
}

nlohmann::ordered_json KeyBackupData::toJson() const {
  return {{"first_message_index", firstMessageIndex},
          {"forwarded_count", forwardedCount},
          {"is_verified", isVerified},
          {"session_data", sessionData}};
}

// --- RoomKeyBackup and RoomKeys ---------------------------------------------

RoomKeyBackup RoomKeyBackup::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RoomKeyBackup";
  const RecordReader read(json, record);
  return {read.requiredMapOf(
      "sessions", [](const nlohmann::json& session) { return KeyBackupData::fromJson(session); })};
}

nlohmann::ordered_json RoomKeyBackup::toJson() const {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [sessionId, data] : sessions) all[sessionId] = data.toJson();
  return {{"sessions", std::move(all)}};
}

RoomKeys RoomKeys::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RoomKeys";
  const RecordReader read(json, record);
  return {read.requiredMapOf(
      "rooms", [](const nlohmann::json& room) { return RoomKeyBackup::fromJson(room); })};
}

nlohmann::ordered_json RoomKeys::toJson() const {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [roomId, backup] : rooms) all[roomId] = backup.toJson();
  return {{"rooms", std::move(all)}};
}

// --- Backup version ---------------------------------------------------------

GetRoomKeysVersionCurrentResponse GetRoomKeysVersionCurrentResponse::fromJson(
    const nlohmann::json& json) {
  constexpr std::string_view record = "GetRoomKeysVersionCurrentResponse";
  const RecordReader read(json, record);
  const std::string algorithm = read.required<std::string>("algorithm");
  const auto member = fromWire<BackupAlgorithm>(algorithm);
  if (!member) read.fail("unknown algorithm \"" + algorithm + "\"");
  return {*member, read.required<JsonObject>("auth_data"),
          read.required<std::int64_t>("count"),
          read.required<std::string>("etag"),
          read.required<std::string>("version")};
}

nlohmann::ordered_json GetRoomKeysVersionCurrentResponse::toJson() const {
  return {{"algorithm", wire(algorithm)},
          {"auth_data", authData},
          {"count", count},
          {"etag", etag},
          {"version", version}};
}

RoomKeysUpdateResponse RoomKeysUpdateResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RoomKeysUpdateResponse";
  const RecordReader read(json, record);
  return {read.required<std::int64_t>("count"),
          read.required<std::string>("etag")};
}

nlohmann::ordered_json RoomKeysUpdateResponse::toJson() const {
  return {{"count", count}, {"etag", etag}};
}

}  // namespace matrix
