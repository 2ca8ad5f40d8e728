#include "matrix/api/generated/model/capabilities.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

constexpr auto kStability = wireEnum<RoomVersionAvailable>(
    "RoomVersionAvailable",
    {{RoomVersionAvailable::stable, "stable"}, {RoomVersionAvailable::unstable, "unstable"}});

constexpr std::array<std::string_view, 9> kKnownCapabilities = {
    "m.3pid_changes",    "m.account_moderation", "m.change_password", "m.forget_forced_upon_leave",
    "m.get_login_token", "m.profile_fields",     "m.room_versions",   "m.set_avatar_url",
    "m.set_displayname"};

template <typename Record>
std::optional<Record> optionalRecord(const RecordReader& read, std::string_view key) {
  return read.optionalRecord(key, [](const nlohmann::json& value) { return Record::fromJson(value); });
}

template <typename Record>
void writeOptional(nlohmann::ordered_json& json, const char* key,
                   const std::optional<Record>& value) {
  if (value) json[key] = value->toJson();
}

}  // namespace

std::string_view wire(RoomVersionAvailable stability) { return kStability.wire(stability); }

std::string toString(RoomVersionAvailable stability) { return kStability.toString(stability); }

template <>
std::optional<RoomVersionAvailable> fromWire<RoomVersionAvailable>(std::string_view text) {
  return kStability.fromWire(text);
}

// --- BooleanCapability ------------------------------------------------------

BooleanCapability BooleanCapability::fromJson(const nlohmann::json& json) {
  return {RecordReader(json, "BooleanCapability").required<bool>("enabled")};
}

nlohmann::ordered_json BooleanCapability::toJson() const { return {{"enabled", enabled}}; }

// --- RoomVersionsCapability -------------------------------------------------

RoomVersionsCapability RoomVersionsCapability::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RoomVersionsCapability";
  const RecordReader read(json, record);
  return {read.requiredMapOf("available",
                       [&](const nlohmann::json& value) {
                         const std::string text = read.as<std::string>("available", value);
                         const auto stability = fromWire<RoomVersionAvailable>(text);
                         if (!stability) read.fail("unknown stability \"" + text + "\"");
                         return *stability;
                       }),
          read.required<std::string>("default")};
}

nlohmann::ordered_json RoomVersionsCapability::toJson() const {
  nlohmann::ordered_json versions = nlohmann::ordered_json::object();
  for (const auto& [version, stability] : available) versions[version] = wire(stability);
  return {{"available", std::move(versions)}, {"default", defaultVersion}};
}

// --- ProfileFieldsCapability ------------------------------------------------

ProfileFieldsCapability ProfileFieldsCapability::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "ProfileFieldsCapability";
  const RecordReader read(json, record);
  return {read.optionalList<std::string>("allowed"),
          read.optionalList<std::string>("disallowed"),
          read.required<bool>("enabled")};
}

nlohmann::ordered_json ProfileFieldsCapability::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (allowed) result["allowed"] = *allowed;
  if (disallowed) result["disallowed"] = *disallowed;
  result["enabled"] = enabled;
  return result;
}

// --- AccountModerationCapability --------------------------------------------

AccountModerationCapability AccountModerationCapability::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "AccountModerationCapability";
  const RecordReader read(json, record);
  return {read.optional<bool>("lock"),
          read.optional<bool>("suspend")};
}

nlohmann::ordered_json AccountModerationCapability::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (lock) result["lock"] = *lock;
  if (suspend) result["suspend"] = *suspend;
  return result;
}

// --- Capabilities -----------------------------------------------------------

Capabilities Capabilities::fromJson(const nlohmann::json& json) {
  const RecordReader read(json, "Capabilities");
  Capabilities result;
  for (const auto& [key, value] : json.items()) {
    if (std::find(kKnownCapabilities.begin(), kKnownCapabilities.end(), key) ==
        kKnownCapabilities.end()) {
      result.additionalProperties[key] = value;
    }
  }
  result.m3pidChanges = optionalRecord<BooleanCapability>(read, "m.3pid_changes");
  result.mAccountModeration =
      optionalRecord<AccountModerationCapability>(read, "m.account_moderation");
  result.mChangePassword = optionalRecord<BooleanCapability>(read, "m.change_password");
  result.mForgetForcedUponLeave =
      optionalRecord<BooleanCapability>(read, "m.forget_forced_upon_leave");
  result.mGetLoginToken = optionalRecord<BooleanCapability>(read, "m.get_login_token");
  result.mProfileFields = optionalRecord<ProfileFieldsCapability>(read, "m.profile_fields");
  result.mRoomVersions = optionalRecord<RoomVersionsCapability>(read, "m.room_versions");
  result.mSetAvatarUrl = optionalRecord<BooleanCapability>(read, "m.set_avatar_url");
  result.mSetDisplayname = optionalRecord<BooleanCapability>(read, "m.set_displayname");
  return result;
}

nlohmann::ordered_json Capabilities::toJson() const {
  nlohmann::ordered_json result = additionalProperties;
  writeOptional(result, "m.3pid_changes", m3pidChanges);
  writeOptional(result, "m.account_moderation", mAccountModeration);
  writeOptional(result, "m.change_password", mChangePassword);
  writeOptional(result, "m.forget_forced_upon_leave", mForgetForcedUponLeave);
  writeOptional(result, "m.get_login_token", mGetLoginToken);
  writeOptional(result, "m.profile_fields", mProfileFields);
  writeOptional(result, "m.room_versions", mRoomVersions);
  writeOptional(result, "m.set_avatar_url", mSetAvatarUrl);
  writeOptional(result, "m.set_displayname", mSetDisplayname);
  return result;
}

bool Capabilities::operator==(const Capabilities& other) const {
  const auto fields = [](const Capabilities& c) {
    return std::tie(c.m3pidChanges, c.mAccountModeration, c.mChangePassword,
                    c.mForgetForcedUponLeave, c.mGetLoginToken, c.mProfileFields, c.mRoomVersions,
                    c.mSetAvatarUrl, c.mSetDisplayname);
  };
  return fields(*this) == fields(other);
}

}  // namespace matrix
