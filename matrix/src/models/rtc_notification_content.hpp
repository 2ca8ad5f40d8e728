#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/model/event_json.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/timestamp.hpp"
#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

class Event;

inline constexpr const char* kRtcNotificationEventType = "org.matrix.msc4075.rtc.notification";

// Whether the members' devices ring or only show a notification.
enum class RtcNotificationType {
  ring,          // "ring"
  notification,  // "notification"
};

std::string_view wire(RtcNotificationType value);
// "RtcNotificationType.ring".
std::string toString(RtcNotificationType value);
// The member with exactly this wire string (case counts), or nothing.
template <>
std::optional<RtcNotificationType> fromWire<RtcNotificationType>(std::string_view text);

// A duration in whole milliseconds.
struct DurationMillisecondsValue {
  template <class J>
  static std::chrono::milliseconds read(const BasicRecordReader<J>& in, std::string_view key,
                                        const J& value) {
    return std::chrono::milliseconds(in.template as<std::int64_t>(key, value));
  }
  template <class J>
  static J write(std::chrono::milliseconds duration) {
    return J(static_cast<std::int64_t>(duration.count()));
  }
};

// "notification_type": a missing or unknown value fails with
// std::invalid_argument naming it as found.
struct RtcNotificationTypeField {
  template <class J, class R>
  static void read(const BasicRecordReader<J>& in, std::string_view key, R& record) {
    record.notificationType = parse(in.find(key));
  }
  template <class J, class R>
  static void write(J& json, std::string_view key, const R& record) {
    json[std::string(key)] = std::string(wire(record.notificationType));
  }
  template <class J>
  static RtcNotificationType parse(const J* value) {
    if (value && !value->is_null() && !value->is_string()) {
      throw std::invalid_argument("RtcNotificationContent: \"notification_type\" must be a string");
    }
    const std::string text = value && value->is_string() ? value->template get<std::string>() : "null";
    const auto type = value && value->is_string() ? fromWire<RtcNotificationType>(text) : std::nullopt;
    if (!type) throw std::invalid_argument("Invalid or missing notification_type: " + text);
    return *type;
  }
};

// The content of a group call's notification to the room's members.
struct RtcNotificationContent {
  static constexpr std::chrono::milliseconds kDefaultLifetime = std::chrono::seconds(30);

  Timestamp senderTs{};
  std::chrono::milliseconds lifetime = kDefaultLifetime;
  RtcNotificationType notificationType = RtcNotificationType::ring;

  static constexpr auto fields = record::fields(
      "RtcNotificationContent",
      record::required<TimestampValue>("sender_ts", &RtcNotificationContent::senderTs),
      record::defaulted<DurationMillisecondsValue>("lifetime", &RtcNotificationContent::lifetime),
      record::custom<RtcNotificationTypeField, RtcNotificationContent>("notification_type"));

  // Sent now (by the installed clock), valid for kDefaultLifetime.
  static RtcNotificationContent create(RtcNotificationType type);
  // Keys in the order "sender_ts", "lifetime", "notification_type".
  nlohmann::ordered_json toJson() const;
  // Reads the event's content; the notification type is checked first.
  static RtcNotificationContent fromEvent(const Event& event);

  bool operator==(const RtcNotificationContent&) const = default;
};

bool isRtcNotificationEvent(const Event& event);
// Nothing for another event type or a content that does not read.
std::optional<RtcNotificationContent> tryParseRtcNotificationContent(const Event& event);

}  // namespace matrix
