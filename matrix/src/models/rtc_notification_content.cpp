/*
 * Builds, writes and reads the content of a call notification. Reading checks the notification
 * type and then hands the content to the record field list. fromEvent throws on bad content, while
 * tryParseRtcNotificationContent turns that into an empty result.
 */
#include "matrix/src/models/rtc_notification_content.hpp"

#include "matrix/src/event.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix {
namespace {

constexpr auto kRtcNotificationType = wireEnum<RtcNotificationType>(
    "RtcNotificationType",
    {{RtcNotificationType::ring, "ring"}, {RtcNotificationType::notification, "notification"}});

}  // namespace

std::string_view wire(RtcNotificationType value) { return kRtcNotificationType.wire(value); }

std::string toString(RtcNotificationType value) { return kRtcNotificationType.toString(value); }

template <>
std::optional<RtcNotificationType> fromWire<RtcNotificationType>(std::string_view text) {
  return kRtcNotificationType.fromWire(text);
}

RtcNotificationContent RtcNotificationContent::create(RtcNotificationType type) {
  // Aggregate initialisation: the values must keep the order in which the struct declares its
  // fields.
  return {tandrel::async::Clock::current()->now(), kDefaultLifetime, type};
}

nlohmann::ordered_json RtcNotificationContent::toJson() const { return record::write(*this); }

RtcNotificationContent RtcNotificationContent::fromEvent(const Event& event) {
  const auto found = event.content.find("notification_type");
  // Called only for its exception; the parsed value is dropped and read again below. A missing key
  // is passed as a null pointer, which parse reports like an unknown type.
  RtcNotificationTypeField::parse(found == event.content.end() ? nullptr : &*found);
  return record::read<RtcNotificationContent>(event.content);
}

bool isRtcNotificationEvent(const Event& event) { return event.type == kRtcNotificationEventType; }

std::optional<RtcNotificationContent> tryParseRtcNotificationContent(const Event& event) {
  if (!isRtcNotificationEvent(event)) return std::nullopt;
  // Both the type check and the record reader report bad content by throwing.
  try {
    return RtcNotificationContent::fromEvent(event);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace matrix
