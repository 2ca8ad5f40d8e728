#include "matrix/api/generated/model/capabilities.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "matrix/api/generated/model/record_reads.hpp"

namespace matrix {
namespace {

namespace reads = record_reads;

constexpr std::array<std::string_view, 9> kKnownCapabilities = {
    "m.3pid_changes",    "m.account_moderation", "m.change_password", "m.forget_forced_upon_leave",
    "m.get_login_token", "m.profile_fields",     "m.room_versions",   "m.set_avatar_url",
    "m.set_displayname"};

template <typename Record>
std::optional<Record> optionalRecord(const nlohmann::json& json, std::string_view key) {
  const nlohmann::json* value = reads::find(json, key);
  if (value == nullptr) return std::nullopt;
  return Record::fromJson(reads::objectValue(*value, "Capabilities", key));
}

template <typename Record>
void writeOptional(nlohmann::ordered_json& json, const char* key,
                   const std::optional<Record>& value) {
  if (value) json[key] = value->toJson();
}

}  // namespace

std::string_view wireName(RoomVersionAvailable stability) {
  return stability == RoomVersionAvailable::stable ? "stable" : "unstable";
}

std::string toString(RoomVersionAvailable stability) {
  return "RoomVersionAvailable." + std::string(wireName(stability));
}

std::optional<RoomVersionAvailable> roomVersionAvailableFromString(std::string_view text) {
  for (auto stability : {RoomVersionAvailable::stable, RoomVersionAvailable::unstable}) {
    if (wireName(stability) == text) return stability;
  }
  return std::nullopt;
}

// --- BooleanCapability ------------------------------------------------------

BooleanCapability BooleanCapability::fromJson(const nlohmann::json& json) {
  return {reads::requiredBoolean(reads::object(json, "BooleanCapability"), "BooleanCapability",
                                 "enabled")};
}

nlohmann::ordered_json BooleanCapability::toJson() const { return {{"enabled", enabled}}; }

// --- RoomVersionsCapability -------------------------------------------------

RoomVersionsCapability RoomVersionsCapability::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RoomVersionsCapability";
  reads::object(json, record);
  return {reads::mapOf(reads::required(json, record, "available"), record, "available",
                       [&](const nlohmann::json& value) {
                         const std::string text = reads::string(value, record, "available");
                         const auto stability = roomVersionAvailableFromString(text);
                         if (!stability) reads::fail(record, "unknown stability \"" + text + "\"");
                         return *stability;
                       }),
          reads::requiredString(json, record, "default")};
}

nlohmann::ordered_json RoomVersionsCapability::toJson() const {
  nlohmann::ordered_json versions = nlohmann::ordered_json::object();
  for (const auto& [version, stability] : available) versions[version] = wireName(stability);
  return {{"available", std::move(versions)}, {"default", defaultVersion}};
}

// --- ProfileFieldsCapability ------------------------------------------------

ProfileFieldsCapability ProfileFieldsCapability::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "ProfileFieldsCapability";
  reads::object(json, record);
  return {reads::optionalStringList(json, record, "allowed"),
          reads::optionalStringList(json, record, "disallowed"),
          reads::requiredBoolean(json, record, "enabled")};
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
  reads::object(json, record);
  return {reads::optionalBoolean(json, record, "lock"),
          reads::optionalBoolean(json, record, "suspend")};
}

nlohmann::ordered_json AccountModerationCapability::toJson() const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  if (lock) result["lock"] = *lock;
  if (suspend) result["suspend"] = *suspend;
  return result;
}

// --- Capabilities -----------------------------------------------------------

Capabilities Capabilities::fromJson(const nlohmann::json& json) {
  reads::object(json, "Capabilities");
  Capabilities result;
  for (const auto& [key, value] : json.items()) {
    if (std::find(kKnownCapabilities.begin(), kKnownCapabilities.end(), key) ==
        kKnownCapabilities.end()) {
      result.additionalProperties[key] = value;
    }
  }
  result.m3pidChanges = optionalRecord<BooleanCapability>(json, "m.3pid_changes");
  result.mAccountModeration =
      optionalRecord<AccountModerationCapability>(json, "m.account_moderation");
  result.mChangePassword = optionalRecord<BooleanCapability>(json, "m.change_password");
  result.mForgetForcedUponLeave =
      optionalRecord<BooleanCapability>(json, "m.forget_forced_upon_leave");
  result.mGetLoginToken = optionalRecord<BooleanCapability>(json, "m.get_login_token");
  result.mProfileFields = optionalRecord<ProfileFieldsCapability>(json, "m.profile_fields");
  result.mRoomVersions = optionalRecord<RoomVersionsCapability>(json, "m.room_versions");
  result.mSetAvatarUrl = optionalRecord<BooleanCapability>(json, "m.set_avatar_url");
  result.mSetDisplayname = optionalRecord<BooleanCapability>(json, "m.set_displayname");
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
