#pragma once

// The pusher records: PusherId names one pusher, Pusher is one entry of the
// pusher list and PusherData its data object.
//
// fromJson is strict: a missing or mistyped required key fails with
// TypeError; a malformed "url" in the data fails with UriFormatException.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

// Identifies one pusher. Equal only to another PusherId, never to a Pusher
// (compared through any reference).
class PusherId {
 public:
  PusherId(std::string appId, std::string pushkey)
      : appId(std::move(appId)), pushkey(std::move(pushkey)) {}
  virtual ~PusherId() = default;
  PusherId(const PusherId&) = default;
  PusherId(PusherId&&) = default;
  PusherId& operator=(const PusherId&) = default;
  PusherId& operator=(PusherId&&) = default;

  std::string appId;    // "app_id"
  std::string pushkey;  // "pushkey"

  static PusherId fromJson(const nlohmann::json& json);
  static PusherId fromJson(const nlohmann::ordered_json& json);
  // {"app_id", "pushkey"}.
  nlohmann::ordered_json toJson() const;

  bool operator==(const PusherId& other) const;
};

// A pusher's data object. Keys it does not declare are kept in their order
// and written back first; they take no part in equality.
struct PusherData {
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  std::optional<std::string> format;  // "format", e.g. "event_id_only"
  std::optional<Uri> url;             // "url": the push gateway

  static PusherData fromJson(const nlohmann::json& json);
  static PusherData fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const PusherData& other) const {
    return format == other.format && url == other.url;
  }
};

// One entry of the pusher list.
class Pusher : public PusherId {
 public:
  Pusher(std::string appId, std::string pushkey, std::string appDisplayName, PusherData data,
         std::string deviceDisplayName, std::string kind, std::string lang,
         std::optional<std::string> profileTag = std::nullopt);

  std::string appDisplayName;             // "app_display_name"
  PusherData data;                        // "data"
  std::string deviceDisplayName;          // "device_display_name"
  std::string kind;                       // "kind"
  std::string lang;                       // "lang"
  std::optional<std::string> profileTag;  // "profile_tag"

  static Pusher fromJson(const nlohmann::json& json);
  static Pusher fromJson(const nlohmann::ordered_json& json);
  // "app_id" and "pushkey" first, then the keys above in order.
  nlohmann::ordered_json toJson() const;

  bool operator==(const Pusher& other) const;
};

}  // namespace matrix
