/*
 * Sends a vote or the end of a poll, and works out from the events referring to a poll whether it
 * has ended and who chose what. Both senders check the poll first and then share sendInRoomOf, so
 * a refused vote or end comes back as a failed future. The readers keep no state and scan the
 * given events on each call; getPollResponses first asks _getEndPollEvent for the end that cuts
 * off late votes.
 */
#include "matrix/msc_extensions/polls/poll_event_extension.hpp"

#include <utility>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/errors.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

constexpr std::int64_t kDefaultRedactionLevel = 50;

using OptionalId = std::optional<std::string>;

bool isPoll(const Event& event) { return event.type == kPollStartEventType; }

// Both tests are needed: an event tied to the poll by another relation, such as a reaction, names
// the same id but is no vote or end.
bool refersTo(const Event& event, const Event& poll) {
  return event.relationshipType() == "m.reference" && event.relationshipEventId() == poll.eventId;
}

std::int64_t redactionLevel(const Room& room) {
  const auto levels = room.getState("m.room.power_levels");
  if (!levels) return kDefaultRedactionLevel;
  return tryGet<std::int64_t>(levels->content, "redact").value_or(kDefaultRedactionLevel);
}

// Sends `content` as an event of `type` in the poll's room.
Future<OptionalId> sendInRoomOf(const Event& poll, nlohmann::json content, std::string type,
                                std::optional<std::string> txid) {
  const auto room = poll.room();
  if (!room) {
    return Future<OptionalId>::error(tandrel::async::StateError("The room of this event is gone"));
  }
  Room::SendEventOptions options;
  options.type = std::move(type);
  options.txid = std::move(txid);
  return room->sendEvent(std::move(content), std::move(options));
}

// The strings among the response's "answers"; none when it has no list.
std::set<std::string> chosenAnswers(const Event& response) {
  std::set<std::string> answers;
  const auto* vote = tryGetRef<JsonObject>(response.content, kPollResponseKey);
  // A response without a readable vote gives an empty set, the same result as a withdrawn vote.
  if (vote == nullptr) return answers;
  const auto list = vote->find("answers");
  if (list == vote->end() || !list->is_array()) return answers;
  // Entries that are not strings are skipped one by one and repeats merge: ["a", 3, "a"] gives
  // {"a"}.
  for (const auto& answer : *list) {
    if (answer.is_string()) answers.insert(answer.get<std::string>());
  }
  return answers;
}

}  // namespace

PollEventContent parsedPollEventContent(const Event& poll) {
  return PollEventContent::fromJson(poll.content);
}

Future<OptionalId> answerPoll(const Event& poll, std::vector<std::string> answerIds) {
  // Turns a content that does not parse into a failed future too, along with the two refusals
  // thrown here.
  try {
    if (!isPoll(poll)) throw Exception("Event is not a poll.");
    const auto maxSelections = parsedPollEventContent(poll).pollStart.maxSelections;
    // Ids are counted as given, repeats included: with a limit of 1, two ids fail. The cast keeps
    // the comparison signed.
    if (static_cast<std::int64_t>(answerIds.size()) > maxSelections) {
      throw Exception("Selected more answers than allowed in this poll.");
    }
  } catch (...) {
    return Future<OptionalId>::error(std::current_exception());
  }
  return sendInRoomOf(poll, pollResponseContent(poll.eventId, answerIds), kPollResponseEventType,
                      std::nullopt);
}

Future<OptionalId> endPoll(const Event& poll, std::optional<std::string> txid) {
  if (!isPoll(poll)) return Future<OptionalId>::error(Exception("Event is not a poll."));
  const auto room = poll.room();
  // hasClient comes first because Room::client throws once the client is gone. Without a room the
  // check is skipped and sendInRoomOf reports the failure. An unset userID differs from any
  // sender, so the poll then counts as somebody else's.
  if (room && room->hasClient() && poll.senderId != room->client().userID && !room->canRedact()) {
    return Future<OptionalId>::error(Exception("You can not end a poll created by someone else."));
  }
  return sendInRoomOf(poll, pollEndContent(poll.eventId), kPollEndEventType, std::move(txid));
}

std::optional<Event> _getEndPollEvent(const Event& poll, std::span<const Event> references) {
  const auto room = poll.room();
  const auto level = room ? redactionLevel(*room) : kDefaultRedactionLevel;
  for (const auto& event : references) {
    // An end is recognised by its kPollEndKey object, not by its event type.
    if (!refersTo(event, poll) || tryGetRef<JsonObject>(event.content, kPollEndKey) == nullptr) {
      continue;
    }
    // Without its room nobody's power is known: only the poll's sender counts.
    if (event.senderId == poll.senderId ||
        (room && room->getPowerLevelByUserId(event.senderId) >= level)) {
      // List order decides, not time: of two valid ends listed with times 200 and 100, the one at
      // 200 is taken.
      return event;
    }
    Logs::instance().w("Ignore poll end event form user without permission " + event.senderId);
  }
  return std::nullopt;
}

bool getPollHasBeenEnded(const Event& poll, std::span<const Event> references) {
  return _getEndPollEvent(poll, references).has_value();
}

std::map<std::string, std::set<std::string>> getPollResponses(const Event& poll,
                                                              std::span<const Event> references) {
  const auto end = _getEndPollEvent(poll, references);
  // Points into `references` instead of copying events, so these pointers must not outlive the
  // call.
  std::map<std::string, const Event*> current;
  for (const auto& event : references) {
    if (event.type != kPollResponseEventType || !refersTo(event, poll)) continue;
    // Dropped before the latest vote is picked, so a late vote cannot displace a valid earlier
    // one. With the end at 100, a vote at 100 counts and one at 101 does not.
    if (end && event.originServerTs > end->originServerTs) continue;
    const auto [found, added] = current.try_emplace(event.senderId, &event);
    // Votes of one sender listed with times 10, 30, 20 leave the one at 30.
    if (!added && event.originServerTs >= found->second->originServerTs) found->second = &event;
  }
  std::map<std::string, std::set<std::string>> responses;
  // Voters who withdrew stay in the map with an empty set, so its size is not the number of votes
  // cast.
  for (const auto& [sender, response] : current)
    responses.emplace(sender, chosenAnswers(*response));
  return responses;
}

}  // namespace matrix
