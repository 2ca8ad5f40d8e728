#pragma once

// The records of the online room-key backup.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"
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

  static constexpr auto fields = record::fields(
      "KeyBackupData", record::required("first_message_index", &KeyBackupData::firstMessageIndex),
      record::required("forwarded_count", &KeyBackupData::forwardedCount),
      record::required("is_verified", &KeyBackupData::isVerified),
      record::required<record::ObjectValue<>>("session_data", &KeyBackupData::sessionData));

  bool operator==(const KeyBackupData&) const = default;
};

// A session that is no object fails as the session's own record.
struct BackupSessionsValue {
  template <class J>
  static std::map<std::string, KeyBackupData> read(const BasicRecordReader<J>& in,
                                                   std::string_view key, const J& value) {
    return in.mapOf(key, value, [](const J& entry) { return record::read<KeyBackupData>(entry); });
  }
  template <class J>
  static J write(const std::map<std::string, KeyBackupData>& sessions) {
    return record::Value<std::map<std::string, KeyBackupData>>::write<J>(sessions);
  }
};

// The backed-up sessions of one room.
struct RoomKeyBackup {
  std::map<std::string, KeyBackupData> sessions;  // session id -> data

  static constexpr auto fields = record::fields(
      "RoomKeyBackup", record::required<BackupSessionsValue>("sessions", &RoomKeyBackup::sessions));

  bool operator==(const RoomKeyBackup&) const = default;
};

// A whole backup, or a batch to upload.
struct RoomKeys {
  std::map<std::string, RoomKeyBackup> rooms;  // room id -> sessions

  static constexpr auto fields =
      record::fields("RoomKeys", record::required("rooms", &RoomKeys::rooms));

  bool operator==(const RoomKeys&) const = default;
};

// The current backup version. An unknown algorithm fails the read.
struct GetRoomKeysVersionCurrentResponse {
  BackupAlgorithm algorithm = BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2;
  nlohmann::json authData = nlohmann::json::object();
  std::int64_t count = 0;
  std::string etag;
  std::string version;

  static constexpr auto fields = record::fields(
      "GetRoomKeysVersionCurrentResponse",
      record::required("algorithm", &GetRoomKeysVersionCurrentResponse::algorithm),
      record::required<record::ObjectValue<>>("auth_data",
                                              &GetRoomKeysVersionCurrentResponse::authData),
      record::required("count", &GetRoomKeysVersionCurrentResponse::count),
      record::required("etag", &GetRoomKeysVersionCurrentResponse::etag),
      record::required("version", &GetRoomKeysVersionCurrentResponse::version));

  bool operator==(const GetRoomKeysVersionCurrentResponse&) const = default;
};

// The answer of a backup upload.
struct RoomKeysUpdateResponse {
  std::int64_t count = 0;
  std::string etag;

  static constexpr auto fields = record::fields(
      "RoomKeysUpdateResponse", record::required("count", &RoomKeysUpdateResponse::count),
      record::required("etag", &RoomKeysUpdateResponse::etag));

  bool operator==(const RoomKeysUpdateResponse&) const = default;
};

}  // namespace matrix
