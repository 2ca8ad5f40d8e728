/*
 * Maps poll kinds to their wire texts and builds the contents of poll events. The start event goes
 * through the record functions and its field table, while responses and ends are put together
 * directly around a shared reference to the start event.
 */
#include "matrix/msc_extensions/polls/poll_event_content.hpp"

namespace matrix {
namespace {

constexpr auto kPollKind = wireEnum<PollKind>(
    "PollKind", {{PollKind::disclosed, "org.matrix.msc3381.poll.disclosed", "disclosed"},
                 {PollKind::undisclosed, "org.matrix.msc3381.poll.undisclosed", "undisclosed"}});

nlohmann::json referenceTo(const std::string& eventId) {
  return {{"rel_type", "m.reference"}, {"event_id", eventId}};
}

}  // namespace

std::string_view wire(PollKind value) { return kPollKind.wire(value); }

std::string toString(PollKind value) { return kPollKind.toString(value); }

template <>
std::optional<PollKind> fromWire<PollKind>(std::string_view text) {
  return kPollKind.fromWire(text);
}

PollEventContent PollEventContent::fromJson(const nlohmann::json& json) {
  return record::read<PollEventContent>(json);
}

nlohmann::ordered_json PollEventContent::toJson() const { return record::write(*this); }

nlohmann::json pollResponseContent(const std::string& pollStartEventId,
                                   const std::vector<std::string>& answerIds) {
  // The doubled inner braces make an object with the one key "answers"; a single pair would give a
  // two-element array. No ids still gives "answers": [].
  return {{"m.relates_to", referenceTo(pollStartEventId)},
          {kPollResponseKey, {{"answers", answerIds}}}};
}

nlohmann::json pollEndContent(const std::string& pollStartEventId) {
  // The end carries no data, so its key holds an explicit {}; a default json value would be null.
  return {{"m.relates_to", referenceTo(pollStartEventId)}, {kPollEndKey, nlohmann::json::object()}};
}

}  // namespace matrix
