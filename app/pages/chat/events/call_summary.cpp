/*
 * Turns the record of a finished or missed call into message content and back, and words it for
 * display. fromEvent() and toContent() share the key names and must change together, or calls
 * already in a chat stop being readable.
 */
#include "app/pages/chat/events/call_summary.hpp"

#include <nlohmann/json.hpp>

#include "l10n/l10n.hpp"
#include "matrix/src/event.hpp"

namespace tandrel::app {

std::optional<CallSummary> CallSummary::fromEvent(const matrix::Event& event) {
  // find() below needs an object, and a redacted event has no record left to trust.
  if (!event.content.is_object() || event.redacted()) return std::nullopt;
  const auto record = event.content.find(kContentKey);
  if (record == event.content.end() || !record->is_object()) return std::nullopt;
  const auto caller = record->find("caller");
  if (caller == record->end() || !caller->is_string()) return std::nullopt;
  // From here on nothing is refused: only the caller is required, and the other fields fall back
  // to defaults.
  CallSummary summary{.caller = caller->get<std::string>()};
  const auto result = record->find("result");
  summary.missed = !(result != record->end() && result->is_string() && *result == "ended");
  if (const auto duration = record->find("duration");
      duration != record->end() && duration->is_number_integer()) {
    summary.duration = std::chrono::seconds(duration->get<std::int64_t>());
  }
  const auto intent = record->find("intent");
  summary.isVideo = intent != record->end() && intent->is_string() && *intent == "video";
  return summary;
}

// A missed call is written with duration 0, whatever the field holds.
nlohmann::json CallSummary::toContent() const {
  const std::string kind = isVideo ? "Video" : "Voice";
  return {{"msgtype", "m.notice"},
          {"body", missed ? kind + " call (no answer)" : kind + " call \u00b7 " + durationText()},
          {kContentKey,
           {{"caller", caller},
            {"result", missed ? "missed" : "ended"},
            {"duration", missed ? 0 : duration.count()},
            {"intent", isVideo ? "video" : "voice"}}}};
}

// 3725 seconds give 3725 / 60 = 62 and a rest of 5, padded to "62:05"; hours are not split off.
std::string CallSummary::durationText() const {
  const auto total = duration.count();
  const auto seconds = total % 60;
  return std::to_string(total / 60) + ":" + (seconds < 10 ? "0" : "") + std::to_string(seconds);
}

std::string CallSummary::title(const l10n::L10n& l10n, std::string_view ownUserId) const {
  const bool outgoing = isOutgoing(ownUserId);
  if (missed) return std::string(outgoing ? l10n.canceledCall() : l10n.missedCall());
  return std::string(outgoing ? l10n.outgoingCall() : l10n.incomingCall());
}

}  // namespace tandrel::app
