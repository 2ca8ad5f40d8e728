#include "matrix/api/model/sync_update.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "matrix/api/model/sync_answer_parts.hpp"
#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace matrix::sync_detail {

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
  return Presence(readRecord<BasicEventWithSender>(json, moving));
}
template <>
std::shared_ptr<const StrippedStateEvent> readEvent(nlohmann::json& json, bool moving) {
  return std::make_shared<const StrippedStateEvent>(readRecord<StrippedStateEvent>(json, moving));
}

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
  if (!a || !b) return !a && !b;
  return std::equal(a->begin(), a->end(), b->begin(), b->end(),
                    [](const auto& x, const auto& y) { return *x == *y; });
}

}  // namespace matrix

namespace matrix {

SyncUpdate readSyncUpdateText(std::string_view text) {
  nlohmann::json answer = parseJson(text);
  RecordReader(answer, "SyncUpdate");  // must be an object
  return record::read<SyncUpdate>(std::move(answer));
}

namespace {

// Groups of rooms read at once: enough to hide the parse behind the slowest
// group, few enough that each is worth a thread.
std::size_t roomGroups(std::size_t bytes) {
  constexpr std::size_t kMostGroups = 8;
  constexpr std::size_t kLeastGroupBytes = 256 * 1024;
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(bytes / kLeastGroupBytes, 1, std::min(cores, kMostGroups));
}

// One part of an answer as a worker read it.
struct PartRead {
  std::optional<SyncUpdate> rest;
  SyncRoomGroup rooms;
  bool broken = false;  // its text is no JSON
  WorkerHeapMarks marks;
};

// The rooms of a large answer are read on workers of their own while one
// more reads the rest. Whatever cannot be read in parts is read whole, which
// also gives a broken answer the error of its whole text.
tandrel::async::Future<SyncUpdate> readInParts(std::shared_ptr<const std::string> text) {
  using tandrel::async::runInBackground;
  const auto readWhole = [text] {
    auto update = readSyncUpdateText(*text);
    update.workerHeapMarks = WorkerHeapMarks::take();
    return update;
  };
  auto parts = co_await runInBackground(
      [text] { return splitSyncAnswer(*text, roomGroups(text->size())); });
  if (!parts) co_return co_await runInBackground(readWhole);
  auto shared = std::make_shared<const SyncAnswerParts>(std::move(*parts));
  // Part 0 is the rest, then the groups of rooms.
  std::vector<tandrel::async::Future<PartRead>> reads;
  for (std::size_t i = 0; i <= shared->groups.size(); ++i) {
    // The spans point into the text.
    reads.push_back(runInBackground([text, shared, i] {
      PartRead read;
      try {
        if (i == 0) {
          read.rest = readSyncUpdateText(shared->rest);
        } else {
          read.rooms = readSyncRoomGroup(shared->groups[i - 1]);
        }
      } catch (const FormatException&) {
        read.broken = true;
      }
      read.marks = WorkerHeapMarks::take();
      return read;
    }));
  }
  auto done = co_await tandrel::async::whenAll(std::move(reads));
  const bool broken = std::any_of(done.begin(), done.end(), [](auto& r) { return r.broken; });
  if (broken) co_return co_await runInBackground(readWhole);
  std::vector<SyncRoomGroup> groups;
  groups.reserve(done.size() - 1);
  for (std::size_t i = 1; i < done.size(); ++i) groups.push_back(std::move(done[i].rooms));
  auto update = joinSyncAnswer(std::move(*done[0].rest), std::move(groups));
  for (auto& part : done) update.workerHeapMarks.add(std::move(part.marks));
  co_return update;
}

}  // namespace

tandrel::async::Future<SyncUpdate> readSyncUpdate(std::string text) {
  // A small answer is read faster here than a thread starts.
  if (text.size() < kLargeAnswerBytes) co_return readSyncUpdateText(text);
  auto update = co_await readInParts(std::make_shared<const std::string>(std::move(text)));
  releaseFreedMemorySoon();
  co_return update;
}

}  // namespace matrix
