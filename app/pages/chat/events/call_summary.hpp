#pragma once

// The message a direct call leaves in its chat: who called, whether it was
// answered, how long it lasted, video or voice. An "m.notice" whose content
// carries the record under "chat.tandrel.call", with a fixed English body
// for other clients.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace matrix {
class Event;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

struct CallSummary {
  static constexpr const char* kContentKey = "chat.tandrel.call";

  std::string caller;
  // Never answered.
  bool missed = false;
  // From the answer to the end; zero for a missed call.
  std::chrono::seconds duration{0};
  bool isVideo = false;

  // The summary an event carries; none when "chat.tandrel.call" is no
  // object, "caller" no text, or the event is redacted. A missing or unknown
  // result counts as missed; a duration that is no integer as zero.
  static std::optional<CallSummary> fromEvent(const matrix::Event& event);
  // The message content of this summary.
  nlohmann::json toContent() const;

  // Whole minutes, ":", two-digit seconds: 0:00, 1:05, 62:05.
  std::string durationText() const;
  bool isOutgoing(std::string_view userId) const { return userId == caller; }
  // Canceled, missed, outgoing or incoming call, for the viewing user.
  std::string title(const l10n::L10n& l10n, std::string_view ownUserId) const;

  bool operator==(const CallSummary&) const = default;
};

}  // namespace tandrel::app
