/*
 * Models the server's capabilities answer as plain structs that compare by value. Each struct
 * carries a static table named fields that ties JSON keys to members, and record reading and
 * writing is driven by these tables. Capabilities is the outer struct and holds the others as
 * optionals, so an absent capability stays distinct from one that is disabled. StabilityValue
 * plugs the stability enum into the same scheme.
 */
#pragma once

// What the homeserver lets this account do.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

enum class RoomVersionAvailable {
  stable,    // "stable"
  unstable,  // "unstable"
};

std::string_view wire(RoomVersionAvailable stability);
// "RoomVersionAvailable.stable".
std::string toString(RoomVersionAvailable stability);
// This specialisation has to be declared before StabilityValue uses it, or the compiler could
// instantiate the primary template instead.
template <>
std::optional<RoomVersionAvailable> fromWire<RoomVersionAvailable>(std::string_view text);

struct BooleanCapability {
  bool enabled = false;

  // A new member needs an entry here as well; without it the member compiles but is neither read
  // nor written.
  static constexpr auto fields =
      record::fields("BooleanCapability", record::required("enabled", &BooleanCapability::enabled));

  bool operator==(const BooleanCapability&) const = default;
};

// A stability text; an unknown one fails as "unknown stability".
struct StabilityValue {
  // First takes the value as a string, then looks it up among the wire texts: "stable" gives
  // RoomVersionAvailable::stable, while "beta" has no match and fails. The key is passed on so
  // that an error can name its place.
  template <class J>
  static RoomVersionAvailable read(const BasicRecordReader<J>& in, std::string_view key,
                                   const J& value) {
    const auto text = in.template as<std::string>(key, value);
    const auto stability = fromWire<RoomVersionAvailable>(text);
    // fail must not return, since the next line dereferences the optional without another check.
    if (!stability) in.fail("unknown stability \"" + text + "\"");
    return *stability;
  }
  // The reverse of read. The string copy is needed because wire returns only a view.
  template <class J>
  static J write(RoomVersionAvailable stability) {
    return J(std::string(wire(stability)));
  }
};

// Example: {"default":"10","available":{"10":"stable","11":"unstable"}} gives two map entries and
// defaultVersion "10". Nothing checks that the default is also listed in the map.
struct RoomVersionsCapability {
  // room version -> its stability; an unknown stability fails the read
  std::map<std::string, RoomVersionAvailable> available;
  std::string defaultVersion;  // the server's default room version

  static constexpr auto fields = record::fields(
      "RoomVersionsCapability",
      record::required<record::MapOf<StabilityValue>>("available",
                                                      &RoomVersionsCapability::available),
      record::required("default", &RoomVersionsCapability::defaultVersion));

  bool operator==(const RoomVersionsCapability&) const = default;
};

// An absent list and an empty one are different values here, and they also compare as unequal.
struct ProfileFieldsCapability {
  std::optional<std::vector<std::string>> allowed;
  std::optional<std::vector<std::string>> disallowed;
  bool enabled = false;

  static constexpr auto fields = record::fields(
      "ProfileFieldsCapability", record::optional("allowed", &ProfileFieldsCapability::allowed),
      record::optional("disallowed", &ProfileFieldsCapability::disallowed),
      record::required("enabled", &ProfileFieldsCapability::enabled));

  bool operator==(const ProfileFieldsCapability&) const = default;
};

// Both flags are optional, so a missing flag can be told apart from false.
struct AccountModerationCapability {
  std::optional<bool> lock;
  std::optional<bool> suspend;

  static constexpr auto fields = record::fields(
      "AccountModerationCapability", record::optional("lock", &AccountModerationCapability::lock),
      record::optional("suspend", &AccountModerationCapability::suspend));

  bool operator==(const AccountModerationCapability&) const = default;
};

// The object under "capabilities". Capabilities it does not know are kept in
// additionalProperties and written first; they take no part in equality.
struct Capabilities {
  // Starts as an empty object, not null, so a default Capabilities has nothing extra to write.
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  std::optional<BooleanCapability> m3pidChanges;
  std::optional<AccountModerationCapability> mAccountModeration;
  std::optional<BooleanCapability> mChangePassword;
  std::optional<BooleanCapability> mForgetForcedUponLeave;
  std::optional<BooleanCapability> mGetLoginToken;
  std::optional<ProfileFieldsCapability> mProfileFields;
  std::optional<RoomVersionsCapability> mRoomVersions;
  std::optional<BooleanCapability> mSetAvatarUrl;
  std::optional<BooleanCapability> mSetDisplayname;

  static constexpr auto fields = record::fields(
      "Capabilities", record::rest(&Capabilities::additionalProperties),
      record::optional("m.3pid_changes", &Capabilities::m3pidChanges),
      record::optional("m.account_moderation", &Capabilities::mAccountModeration),
      record::optional("m.change_password", &Capabilities::mChangePassword),
      record::optional("m.forget_forced_upon_leave", &Capabilities::mForgetForcedUponLeave),
      record::optional("m.get_login_token", &Capabilities::mGetLoginToken),
      record::optional("m.profile_fields", &Capabilities::mProfileFields),
      record::optional("m.room_versions", &Capabilities::mRoomVersions),
      record::optional("m.set_avatar_url", &Capabilities::mSetAvatarUrl),
      record::optional("m.set_displayname", &Capabilities::mSetDisplayname));

  // The kept keys take no part.
  bool operator==(const Capabilities& other) const {
    // Written by hand because a defaulted comparison would include additionalProperties. A new
    // typed member must be added here too, or two objects that differ only in it will compare
    // equal.
    return m3pidChanges == other.m3pidChanges && mAccountModeration == other.mAccountModeration &&
           mChangePassword == other.mChangePassword &&
           mForgetForcedUponLeave == other.mForgetForcedUponLeave &&
           mGetLoginToken == other.mGetLoginToken && mProfileFields == other.mProfileFields &&
           mRoomVersions == other.mRoomVersions && mSetAvatarUrl == other.mSetAvatarUrl &&
           mSetDisplayname == other.mSetDisplayname;
  }
};

}  // namespace matrix
