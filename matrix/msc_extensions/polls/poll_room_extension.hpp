#pragma once

// Starting a poll in a room.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "matrix/msc_extensions/polls/poll_event_content.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class Room;

// The named values of startPoll.
struct StartPollOptions {
  std::string question;
  std::vector<PollAnswer> answers;
  PollKind kind = PollKind::disclosed;
  std::int64_t maxSelections = 1;
  // A new one of the client when none is given.
  std::optional<std::string> txid;
};

inline constexpr std::size_t kMaxPollAnswers = 20;

// Sends a poll start event through Room::sendEvent, with a fallback text of
// the question and the answers numbered from 0. Gives what sendEvent gives.
// More than kMaxPollAnswers answers fail before anything is sent or shown.
tandrel::async::Future<std::optional<std::string>> startPoll(Room& room, StartPollOptions poll);

}  // namespace matrix
