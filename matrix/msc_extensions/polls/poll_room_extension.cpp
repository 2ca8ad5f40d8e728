/*
 * Turns the options of a new poll into a start event and hands it to the room to send, refusing
 * too many answers before any content is built.
 */
#include "matrix/msc_extensions/polls/poll_room_extension.hpp"

#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/room.hpp"

namespace matrix {

using tandrel::async::Future;

Future<std::optional<std::string>> startPoll(Room& room, StartPollOptions poll) {
  if (poll.answers.size() > kMaxPollAnswers) {
    return Future<std::optional<std::string>>::error(
        Exception("Client must not set more than 20 answers in a poll"));
  }
  // Finished before the moves below empty the question and the answers. "Lunch?" with the answers
  // Pizza and Soup becomes three lines: "Lunch?", "0. Pizza" and "1. Soup".
  std::string fallbackText = poll.question;
  for (std::size_t i = 0; i < poll.answers.size(); ++i) {
    fallbackText += "\n" + std::to_string(i) + ". " + poll.answers[i].text;
  }
  const PollEventContent content{.fallbackText = std::move(fallbackText),
                                 .pollStart = {.kind = poll.kind,
                                               .maxSelections = poll.maxSelections,
                                               .question = {.text = std::move(poll.question)},
                                               .answers = std::move(poll.answers)}};
  Room::SendEventOptions options;
  options.type = kPollStartEventType;
  // Still intact here, as the moves above took other members of `poll`.
  options.txid = std::move(poll.txid);
  return room.sendEvent(nlohmann::json(content.toJson()), std::move(options));
}

}  // namespace matrix
