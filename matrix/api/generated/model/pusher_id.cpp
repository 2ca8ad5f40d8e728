#include "matrix/api/generated/model/pusher_id.hpp"

#include <typeinfo>
#include <utility>

#include "matrix/api/utils/json_read.hpp"

namespace matrix {
namespace {

template <BasicJson J>
PusherId readPusherId(const J& json) {
  const BasicRecordReader<J> read(json, "PusherId");
  return {read.template required<std::string>("app_id"),
          read.template required<std::string>("pushkey")};
}

template <BasicJson J>
PusherData readPusherData(const J& json) {
  const BasicRecordReader<J> read(json, "PusherData");
  PusherData data;
  data.additionalProperties = read.otherKeys({"format", "url"});
  data.format = read.template optional<std::string>("format");
  data.url = read.optionalUri("url");
  return data;
}

template <BasicJson J>
Pusher readPusher(const J& json) {
  const BasicRecordReader<J> read(json, "Pusher");
  const auto text = [&read](std::string_view key) {
    return read.template required<std::string>(key);
  };
  return Pusher(text("app_id"), text("pushkey"), text("app_display_name"),
                read.requiredRecord("data", readPusherData<J>), text("device_display_name"),
                text("kind"), text("lang"), read.template optional<std::string>("profile_tag"));
}

}  // namespace

// --- PusherId ---------------------------------------------------------------

PusherId PusherId::fromJson(const nlohmann::json& json) { return readPusherId(json); }
PusherId PusherId::fromJson(const nlohmann::ordered_json& json) { return readPusherId(json); }

nlohmann::ordered_json PusherId::toJson() const {
  return {{"app_id", appId}, {"pushkey", pushkey}};
}

bool PusherId::operator==(const PusherId& other) const {
  return typeid(*this) == typeid(other) && appId == other.appId && pushkey == other.pushkey;
}

// --- PusherData -------------------------------------------------------------

PusherData PusherData::fromJson(const nlohmann::json& json) { return readPusherData(json); }
PusherData PusherData::fromJson(const nlohmann::ordered_json& json) { return readPusherData(json); }

nlohmann::ordered_json PusherData::toJson() const {
  nlohmann::ordered_json json =
      additionalProperties.is_object() ? additionalProperties : nlohmann::ordered_json::object();
  if (format) json["format"] = *format;
  if (url) json["url"] = url->toString();
  return json;
}

// --- Pusher -----------------------------------------------------------------

Pusher::Pusher(std::string appId, std::string pushkey, std::string appDisplayName, PusherData data,
               std::string deviceDisplayName, std::string kind, std::string lang,
               std::optional<std::string> profileTag)
    : PusherId(std::move(appId), std::move(pushkey)),
      appDisplayName(std::move(appDisplayName)),
      data(std::move(data)),
      deviceDisplayName(std::move(deviceDisplayName)),
      kind(std::move(kind)),
      lang(std::move(lang)),
      profileTag(std::move(profileTag)) {}

Pusher Pusher::fromJson(const nlohmann::json& json) { return readPusher(json); }
Pusher Pusher::fromJson(const nlohmann::ordered_json& json) { return readPusher(json); }

nlohmann::ordered_json Pusher::toJson() const {
  nlohmann::ordered_json json = PusherId::toJson();
  json["app_display_name"] = appDisplayName;
  json["data"] = data.toJson();
  json["device_display_name"] = deviceDisplayName;
  json["kind"] = kind;
  json["lang"] = lang;
  if (profileTag) json["profile_tag"] = *profileTag;
  return json;
}

bool Pusher::operator==(const Pusher& other) const {
  return typeid(*this) == typeid(other) && appId == other.appId && pushkey == other.pushkey &&
         appDisplayName == other.appDisplayName && data == other.data &&
         deviceDisplayName == other.deviceDisplayName && kind == other.kind &&
         lang == other.lang && profileTag == other.profileTag;
}

}  // namespace matrix
