/*
 * Holds the parts of sync reading and writing that the header's list templates call for single
 * events: reading one from JSON, writing it back, and naming it in the log when it is dropped. It
 * also compares lists of stripped state.
 */
#include "matrix/api/model/sync_update.hpp"

#include <utility>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace matrix::sync_detail {

// Prefers the event id; without one it gives type and sender, with "?" for what is missing or no
// text. A value that is no object gives "of type ? from ?".
std::string describeEvent(const nlohmann::json& event) {
  const auto text = [&](const char* key) -> std::string {
    const auto it = event.is_object() ? event.find(key) : event.end();
    return it != event.end() && it->is_string() ? it->get<std::string>() : "?";
  };
  if (event.is_object()) {
    if (const auto id = event.find("event_id"); id != event.end() && id->is_string()) {
      return id->get<std::string>();
    }
  }
  return "of type " + text("type") + " from " + text("sender");
}

namespace {

// Without `moving` the JSON is read as const and stays intact, so readList can still name the
// event after a failure.
template <class Record>
Record readRecord(nlohmann::json& json, bool moving) {
  return moving ? record::read<Record>(std::move(json)) : record::read<Record>(std::as_const(json));
}

}  // namespace

template <class Event>
Event readEvent(nlohmann::json& json, bool moving) {
  return readRecord<Event>(json, moving);
}
template <>
Presence readEvent<Presence>(nlohmann::json& json, bool moving) {
  // Read as its base first; the Presence constructor then parses the content.
  return Presence(readRecord<BasicEventWithSender>(json, moving));
}
template <>
std::shared_ptr<const StrippedStateEvent> readEvent(nlohmann::json& json, bool moving) {
  return std::make_shared<const StrippedStateEvent>(readRecord<StrippedStateEvent>(json, moving));
}

// The template bodies live in this file, so an event type newly used in the header's lists needs a
// line here, or linking fails.
template MatrixEvent readEvent<MatrixEvent>(nlohmann::json&, bool);
template BasicEvent readEvent<BasicEvent>(nlohmann::json&, bool);
template BasicEventWithSender readEvent<BasicEventWithSender>(nlohmann::json&, bool);

template <class Event>
nlohmann::json writeEvent(const Event& event) {
  return record::write<nlohmann::json>(event);
}
// A full event put into stripped state keeps its own form.
template <>
nlohmann::json writeEvent(const std::shared_ptr<const StrippedStateEvent>& event) {
  // The pointer's static type is the stripped base; without this cast a full event would be
  // written with the base's fields.
  if (const auto* full = dynamic_cast<const MatrixEvent*>(event.get())) {
    return record::write<nlohmann::json>(*full);
  }
  return record::write<nlohmann::json>(*event);
}

template nlohmann::json writeEvent(const MatrixEvent&);
template nlohmann::json writeEvent(const BasicEvent&);
template nlohmann::json writeEvent(const BasicEventWithSender&);
template nlohmann::json writeEvent(const Presence&);

void logDroppedEvent(std::string_view event, std::string_view list, const TypeError& error) {
  Logs::instance().w("Dropped event " + std::string(event) + " in " + std::string(list),
                     error.what());
}

void throwNoSection(std::string_view key) {
  throw TypeError("\"" + std::string(key) + "\" holds more than lists");
}

}  // namespace matrix::sync_detail

namespace matrix {

bool sameEvents(const std::optional<StrippedStateList>& a,
                const std::optional<StrippedStateList>& b) {
  // Two missing lists are equal, but a missing list differs from an empty one.
  if (!a || !b) return !a && !b;
  // Passing both ends makes lists of different lengths unequal. Entries are dereferenced, so none
  // may be null.
  return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                    [](const auto& x, const auto& y) { return *x == *y; });
}

}  // namespace matrix
