#pragma once

// The records of the online room-key backup.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class BackupAlgorithm {
  mMegolmBackupV1Curve25519AesSha2,  // "m.megolm_backup.v1.curve25519-aes-sha2"
};

std::string_view wire(BackupAlgorithm algorithm);
// "BackupAlgorithm.mMegolmBackupV1Curve25519AesSha2".
std::string toString(BackupAlgorithm algorithm);
// The member with exactly this wire text.
template <>
std::optional<BackupAlgorithm> fromWire<BackupAlgorithm>(std::string_view text);

// One backed-up Megolm session.
struct KeyBackupData {
  std::int64_t firstMessageIndex = 0;
  std::int64_t forwardedCount = 0;
  bool isVerified = false;
  nlohmann::json sessionData = nlohmann::json::object();  // encrypted, as the encryption wrote it

  static KeyBackupData fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const KeyBackupData&) const = default;
};

// The backed-up sessions of one room.
struct RoomKeyBackup {
  std::map<std::string, KeyBackupData> sessions;  // session id -> data

  static RoomKeyBackup fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const RoomKeyBackup&) const = default;
};

// A whole backup, or a batch to upload.
struct RoomKeys {
  std::map<std::string, RoomKeyBackup> rooms;  // room id -> sessions

  static RoomKeys fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const RoomKeys&) const = default;
};

// The current backup version. An unknown algorithm fails the read.
struct GetRoomKeysVersionCurrentResponse {
  BackupAlgorithm algorithm = BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2;
  nlohmann::json authData = nlohmann::json::object();
  std::int64_t count = 0;
  std::string etag;
  std::string version;

  static GetRoomKeysVersionCurrentResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const GetRoomKeysVersionCurrentResponse&) const = default;
};

// The answer of a backup upload.
struct RoomKeysUpdateResponse {
  std::int64_t count = 0;
  std::string etag;

  static RoomKeysUpdateResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const RoomKeysUpdateResponse&) const = default;
};

}  // namespace matrix
