#pragma once

// What the homeserver lets this account do.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class RoomVersionAvailable {
  stable,    // "stable"
  unstable,  // "unstable"
};

std::string_view wire(RoomVersionAvailable stability);
// "RoomVersionAvailable.stable".
std::string toString(RoomVersionAvailable stability);
template <>
std::optional<RoomVersionAvailable> fromWire<RoomVersionAvailable>(std::string_view text);

struct BooleanCapability {
  bool enabled = false;

  static BooleanCapability fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const BooleanCapability&) const = default;
};

struct RoomVersionsCapability {
  // room version -> its stability; an unknown stability fails the read
  std::map<std::string, RoomVersionAvailable> available;
  std::string defaultVersion;  // "default": the server's default room version

  static RoomVersionsCapability fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const RoomVersionsCapability&) const = default;
};

struct ProfileFieldsCapability {
  std::optional<std::vector<std::string>> allowed;
  std::optional<std::vector<std::string>> disallowed;
  bool enabled = false;

  static ProfileFieldsCapability fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const ProfileFieldsCapability&) const = default;
};

struct AccountModerationCapability {
  std::optional<bool> lock;
  std::optional<bool> suspend;

  static AccountModerationCapability fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const AccountModerationCapability&) const = default;
};

// The object under "capabilities". Capabilities it does not know are kept in
// additionalProperties and written first; they take no part in equality.
struct Capabilities {
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  std::optional<BooleanCapability> m3pidChanges;                  // "m.3pid_changes"
  std::optional<AccountModerationCapability> mAccountModeration;  // "m.account_moderation"
  std::optional<BooleanCapability> mChangePassword;               // "m.change_password"
  std::optional<BooleanCapability> mForgetForcedUponLeave;        // "m.forget_forced_upon_leave"
  std::optional<BooleanCapability> mGetLoginToken;                // "m.get_login_token"
  std::optional<ProfileFieldsCapability> mProfileFields;          // "m.profile_fields"
  std::optional<RoomVersionsCapability> mRoomVersions;            // "m.room_versions"
  std::optional<BooleanCapability> mSetAvatarUrl;                 // "m.set_avatar_url"
  std::optional<BooleanCapability> mSetDisplayname;               // "m.set_displayname"

  static Capabilities fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const Capabilities& other) const;
};

}  // namespace matrix
