#include "matrix/api/generated/model/room_keys.hpp"

#include "matrix/api/generated/model/record_reads.hpp"

namespace matrix {
namespace {

namespace reads = record_reads;

constexpr std::string_view kMegolmBackupV1 = "m.megolm_backup.v1.curve25519-aes-sha2";

}  // namespace

std::string_view wireName(BackupAlgorithm) { return kMegolmBackupV1; }

std::string toString(BackupAlgorithm) { return "BackupAlgorithm.mMegolmBackupV1Curve25519AesSha2"; }

std::optional<BackupAlgorithm> backupAlgorithmFromString(std::string_view text) {
  if (text == kMegolmBackupV1) return BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2;
  return std::nullopt;
}

// --- KeyBackupData ----------------------------------------------------------

KeyBackupData KeyBackupData::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "KeyBackupData";
  reads::object(json, record);
  return {reads::requiredInteger(json, record, "first_message_index"),
          reads::requiredInteger(json, record, "forwarded_count"),
          reads::requiredBoolean(json, record, "is_verified"),
          reads::requiredObject(json, record, "session_data")};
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
  reads::object(json, record);
  return {
      reads::mapOf(reads::required(json, record, "sessions"), record, "sessions",
                   [](const nlohmann::json& session) { return KeyBackupData::fromJson(session); })};
}

nlohmann::ordered_json RoomKeyBackup::toJson() const {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [sessionId, data] : sessions) all[sessionId] = data.toJson();
  return {{"sessions", std::move(all)}};
}

RoomKeys RoomKeys::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RoomKeys";
  reads::object(json, record);
  return {reads::mapOf(reads::required(json, record, "rooms"), record, "rooms",
                       [](const nlohmann::json& room) { return RoomKeyBackup::fromJson(room); })};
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
  reads::object(json, record);
  const std::string algorithm = reads::requiredString(json, record, "algorithm");
  const auto member = backupAlgorithmFromString(algorithm);
  if (!member) reads::fail(record, "unknown algorithm \"" + algorithm + "\"");
  return {*member, reads::requiredObject(json, record, "auth_data"),
          reads::requiredInteger(json, record, "count"),
          reads::requiredString(json, record, "etag"),
          reads::requiredString(json, record, "version")};
}

nlohmann::ordered_json GetRoomKeysVersionCurrentResponse::toJson() const {
  return {{"algorithm", wireName(algorithm)},
          {"auth_data", authData},
          {"count", count},
          {"etag", etag},
          {"version", version}};
}

RoomKeysUpdateResponse RoomKeysUpdateResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RoomKeysUpdateResponse";
  reads::object(json, record);
  return {reads::requiredInteger(json, record, "count"),
          reads::requiredString(json, record, "etag")};
}

nlohmann::ordered_json RoomKeysUpdateResponse::toJson() const {
  return {{"count", count}, {"etag", etag}};
}

}  // namespace matrix
