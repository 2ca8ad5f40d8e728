#include "matrix/api/model/sync_update_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/json_members.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace matrix {
namespace {

constexpr std::array<std::string_view, 4> kSectionKeys = {"\"join\"", "\"invite\"", "\"leave\"",
                                                          "\"knock\""};

// A room's object sits in the answer, in "rooms", in its section.
constexpr std::size_t kRoomDepth = 3;

bool escaped(std::string_view key) { return key.find('\\') != std::string_view::npos; }

template <class Update>
void readRoom(const SyncRoomSpan& span, SyncRoomList<Update>& rooms) {
  auto id = parseJson(span.id).get<std::string>();
  auto value = parseJsonValue(span.value, kRoomDepth);
  try {
    rooms.emplace_back(std::move(id), record::read<Update>(std::move(value)));
  } catch (const TypeError&) {
    rooms.emplace_back(std::move(id), std::nullopt);
  }
}

template <class Update>
void joinRooms(std::optional<std::map<std::string, Update>>& into, SyncRoomList<Update>& rooms) {
  if (rooms.empty()) return;
  if (!into) into.emplace();
  for (auto& [id, update] : rooms) {
    if (update) {
      into->insert_or_assign(std::move(id), std::move(*update));
    } else {
      into->erase(id);
    }
  }
}

}  // namespace

std::optional<SyncAnswerParts> splitSyncAnswer(std::string_view text, std::size_t groups) {
  // Each reason to read the answer whole ends the walk as if it were
  // malformed: either way the answer is read whole.
  std::vector<SyncRoomSpan> spans;
  std::vector<std::string_view> sections;  // each left as an empty object
  bool seenRooms = false;
  std::array<bool, kSectionKeys.size()> seenSections{};

  const auto opensObject = [&](std::size_t at) { return at < text.size() && text[at] == '{'; };
  const auto readSection = [&](SyncRoomSection section, std::size_t at) {
    const auto end = visitObjectMembers(text, at, [&](std::string_view id, std::size_t valueAt) {
      if (id == "\"content\"" || id == "\"unsigned\"") return kMalformedJson;
      const auto valueEnd = skipJsonValue(text, valueAt);
      if (valueEnd != kMalformedJson) {
        spans.push_back({section, id, text.substr(valueAt, valueEnd - valueAt)});
      }
      return valueEnd;
    });
    if (end != kMalformedJson) sections.push_back(text.substr(at, end - at));
    return end;
  };
  const auto readRooms = [&](std::size_t at) {
    return visitObjectMembers(text, at, [&](std::string_view key, std::size_t valueAt) {
      if (escaped(key)) return kMalformedJson;
      const auto known = std::find(kSectionKeys.begin(), kSectionKeys.end(), key);
      if (known == kSectionKeys.end()) return kSkipJsonValue;
      const auto index = static_cast<std::size_t>(known - kSectionKeys.begin());
      if (std::exchange(seenSections[index], true)) return kMalformedJson;
      if (!opensObject(valueAt)) return kSkipJsonValue;
      return readSection(static_cast<SyncRoomSection>(index), valueAt);
    });
  };
  const bool read = visitJsonObject(text, [&](std::string_view key, std::size_t valueAt) {
    if (escaped(key)) return kMalformedJson;
    if (key != "\"rooms\"") return kSkipJsonValue;
    if (std::exchange(seenRooms, true)) return kMalformedJson;
    if (!opensObject(valueAt)) return kSkipJsonValue;
    return readRooms(valueAt);
  });
  if (!read) return std::nullopt;

  SyncAnswerParts parts;
  std::size_t from = 0;
  for (const auto section : sections) {
    const auto at = static_cast<std::size_t>(section.data() - text.data());
    parts.rest.append(text.substr(from, at - from));
    parts.rest.append("{}");
    from = at + section.size();
  }
  parts.rest.append(text.substr(from));

  std::size_t total = 0;
  for (const auto& span : spans) total += span.value.size();
  groups = std::max<std::size_t>(groups, 1);
  std::size_t done = 0;
  for (const auto& span : spans) {
    // A new group starts once the ones before hold their share of the bytes.
    if (parts.groups.empty() || (parts.groups.size() < groups &&
                                 done * groups >= total * parts.groups.size())) {
      parts.groups.emplace_back();
    }
    parts.groups.back().push_back(span);
    done += span.value.size();
  }
  return parts;
}

SyncRoomGroup readSyncRoomGroup(const std::vector<SyncRoomSpan>& spans) {
  SyncRoomGroup group;
  for (const auto& span : spans) {
    switch (span.section) {
      case SyncRoomSection::join: readRoom(span, group.join); break;
      case SyncRoomSection::invite: readRoom(span, group.invite); break;
      case SyncRoomSection::leave: readRoom(span, group.leave); break;
      case SyncRoomSection::knock: readRoom(span, group.knock); break;
    }
  }
  return group;
}

SyncUpdate joinSyncAnswer(SyncUpdate rest, std::vector<SyncRoomGroup> groups) {
  // A group holds at least one room, so the answer had rooms.
  if (!groups.empty() && !rest.rooms) rest.rooms.emplace();
  for (auto& group : groups) {
    joinRooms(rest.rooms->join, group.join);
    joinRooms(rest.rooms->invite, group.invite);
    joinRooms(rest.rooms->leave, group.leave);
    joinRooms(rest.rooms->knock, group.knock);
  }
  return rest;
}

SyncUpdate readSyncUpdateText(std::string_view text) {
  nlohmann::json answer = parseJson(text);
  RecordReader(answer, "SyncUpdate");  // must be an object
  return record::read<SyncUpdate>(std::move(answer));
}

namespace {

// Workers that read one answer: enough to hide the parse behind the slowest,
// few enough that each is worth a thread.
std::size_t answerWorkers(std::size_t bytes) {
  constexpr std::size_t kMostWorkers = 8;
  constexpr std::size_t kLeastWorkerBytes = 256 * 1024;
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(bytes / kLeastWorkerBytes, 1, std::min(cores, kMostWorkers));
}

// The rooms are cut into more groups than there are workers, and each worker
// takes the next group no one has taken: a worker slowed by its rooms or by a
// busy machine leaves more of the rest to the others, so that all end at
// about the same time.
constexpr std::size_t kGroupsPerWorker = 4;

// An answer being read by several workers.
struct SharedRead {
  std::shared_ptr<const std::string> text;  // the spans point into it
  SyncAnswerParts parts;
  std::atomic<std::size_t> next{0};  // 0 is the rest, then the groups
  std::atomic<bool> broken{false};   // a part is no JSON: the answer is read whole
};

// What one worker read: the rest, when it took it, and the groups it took.
struct PartsRead {
  std::optional<SyncUpdate> rest;
  std::vector<std::pair<std::size_t, SyncRoomGroup>> groups;
  WorkerHeapMarks marks;
};

PartsRead readParts(SharedRead& shared) {
  PartsRead read;
  const std::size_t parts = shared.parts.groups.size() + 1;
  try {
    for (auto at = shared.next++; at < parts && !shared.broken; at = shared.next++) {
      if (at == 0) {
        read.rest = readSyncUpdateText(shared.parts.rest);
      } else {
        read.groups.emplace_back(at - 1, readSyncRoomGroup(shared.parts.groups[at - 1]));
      }
    }
  } catch (const FormatException&) {
    shared.broken = true;
  }
  read.marks = WorkerHeapMarks::take();
  return read;
}

// The rooms of a large answer are read on workers of their own, one of which
// also reads the rest. Whatever cannot be read in parts is read whole, which
// also gives a broken answer the error of its whole text.
tandrel::async::Future<SyncUpdate> readInParts(std::shared_ptr<const std::string> text) {
  using tandrel::async::runInBackground;
  const auto readWhole = [text] {
    auto update = readSyncUpdateText(*text);
    update.workerHeapMarks = WorkerHeapMarks::take();
    return update;
  };
  const std::size_t workers = answerWorkers(text->size());
  auto parts = co_await runInBackground(
      [text, workers] { return splitSyncAnswer(*text, workers * kGroupsPerWorker); });
  if (!parts) co_return co_await runInBackground(readWhole);
  auto shared = std::make_shared<SharedRead>();
  shared->text = text;
  shared->parts = std::move(*parts);
  std::vector<tandrel::async::Future<PartsRead>> reads;
  const std::size_t started = std::min(workers, shared->parts.groups.size() + 1);
  for (std::size_t i = 0; i < started; ++i) {
    reads.push_back(runInBackground([shared] { return readParts(*shared); }));
  }
  auto done = co_await tandrel::async::whenAll(std::move(reads));
  if (shared->broken) co_return co_await runInBackground(readWhole);
  std::optional<SyncUpdate> rest;
  std::vector<SyncRoomGroup> groups(shared->parts.groups.size());
  for (auto& read : done) {
    if (read.rest) rest = std::move(read.rest);
    for (auto& [at, group] : read.groups) groups[at] = std::move(group);
  }
  auto update = joinSyncAnswer(std::move(*rest), std::move(groups));
  for (auto& read : done) update.workerHeapMarks.add(std::move(read.marks));
  co_return update;
}

}  // namespace

tandrel::async::Future<SyncUpdate> readSyncUpdate(std::string text) {
  // A small answer is read faster here than a thread starts.
  if (text.size() < kLargeAnswerBytes) co_return readSyncUpdateText(text);
  // Not trimmed here: a trim while the answer is processed would only slow
  // the processing; the answer's marks ask for one once it is let go.
  co_return co_await readInParts(std::make_shared<const std::string>(std::move(text)));
}

}  // namespace matrix
