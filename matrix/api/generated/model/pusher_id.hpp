#pragma once

// The pusher records: PusherId names one pusher, Pusher is one entry of the
// pusher list and PusherData its data object.
//
// Reading is strict: a missing or mistyped required key fails with
// TypeError; a malformed "url" in the data fails with UriFormatException.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// Identifies one pusher. Equal only to another PusherId, never to a Pusher
// (compared through any reference).
class PusherId {
 public:
  PusherId() = default;
  PusherId(std::string appId, std::string pushkey)
      : appId(std::move(appId)), pushkey(std::move(pushkey)) {}
  virtual ~PusherId() = default;
  PusherId(const PusherId&) = default;
  PusherId(PusherId&&) = default;
  PusherId& operator=(const PusherId&) = default;
  PusherId& operator=(PusherId&&) = default;

  std::string appId;
  std::string pushkey;

  static constexpr auto fields =
      record::fields("PusherId", record::required("app_id", &PusherId::appId),
                     record::required("pushkey", &PusherId::pushkey));

  bool operator==(const PusherId& other) const;
};

// A pusher's data object. Keys it does not declare are kept in their order
// and written back first; they take no part in equality.
struct PusherData {
  nlohmann::ordered_json additionalProperties = nlohmann::ordered_json::object();
  std::optional<std::string> format;  // e.g. "event_id_only"
  std::optional<Uri> url;             // the push gateway

  static constexpr auto fields = record::fields(
      "PusherData", record::rest(&PusherData::additionalProperties),
      record::optional("format", &PusherData::format), record::optional("url", &PusherData::url));

  bool operator==(const PusherData& other) const {
    return format == other.format && url == other.url;
  }
};

// One entry of the pusher list; "app_id" and "pushkey" are read and written
// first.
class Pusher : public PusherId {
 public:
  Pusher() = default;
  Pusher(std::string appId, std::string pushkey, std::string appDisplayName, PusherData data,
         std::string deviceDisplayName, std::string kind, std::string lang,
         std::optional<std::string> profileTag = std::nullopt);

  std::string appDisplayName;
  PusherData data;
  std::string deviceDisplayName;
  std::string kind;
  std::string lang;
  std::optional<std::string> profileTag;

  static constexpr auto fields = record::extend(
      PusherId::fields, "Pusher", record::required("app_display_name", &Pusher::appDisplayName),
      record::required("data", &Pusher::data),
      record::required("device_display_name", &Pusher::deviceDisplayName),
      record::required("kind", &Pusher::kind), record::required("lang", &Pusher::lang),
      record::optional("profile_tag", &Pusher::profileTag));

  bool operator==(const Pusher& other) const;
};

}  // namespace matrix
