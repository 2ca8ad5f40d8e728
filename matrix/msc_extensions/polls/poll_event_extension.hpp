#pragma once

// Answering and ending a poll, and reading its votes and its end from the
// events that refer to it.
//
// The readers take the events that refer to the poll start event by an
// "m.reference" relation, in the order a timeline's relation index keeps
// them (the order they arrived). Events in the list that do not refer to the
// poll are passed over, so any list of the room's events will do.

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "matrix/msc_extensions/polls/poll_event_content.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// The content of a poll start event; TypeError when it does not read.
PollEventContent parsedPollEventContent(const Event& poll);

// Sends the own vote: the chosen answer ids, which need not be among the
// poll's. An empty list withdraws the vote. Fails with Exception "Event is
// not a poll." for another event type and "Selected more answers than
// allowed in this poll." for more ids than the poll's max_selections,
// before anything is sent. Gives what Room::sendEvent gives.
tandrel::async::Future<std::optional<std::string>> answerPoll(const Event& poll,
                                                              std::vector<std::string> answerIds);

// Sends the poll's end. Fails with Exception "Event is not a poll." for
// another event type and "You can not end a poll created by someone else."
// when the poll is somebody else's and the own user may not redact here.
tandrel::async::Future<std::optional<std::string>> endPoll(
    const Event& poll, std::optional<std::string> txid = std::nullopt);

// The first end that counts: one from the poll's sender, or from a member
// whose power level reaches the room's redaction level. Ends from anybody
// else are logged and passed over.
std::optional<Event> _getEndPollEvent(const Event& poll, std::span<const Event> references);
bool getPollHasBeenEnded(const Event& poll, std::span<const Event> references);

// Each voter's current choice: their latest response (a later one at the
// same time replaces an earlier one), counting only responses sent no later
// than the valid end.
std::map<std::string, std::set<std::string>> getPollResponses(const Event& poll,
                                                              std::span<const Event> references);

}  // namespace matrix
