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

// Whether a room's id is a name the whole read bounds as an event member.
// Compared as the whole read sees it, after its escapes; an id that is no
// string is left to the whole read too.
bool boundedApart(std::string_view id) {
  const auto guarded = [](std::string_view name) { return name == "content" || name == "unsigned"; };
  if (!escaped(id)) return guarded(id.substr(1, id.size() - 2));
  try {
    return guarded(parseJson(id).get_ref<const std::string&>());
  } catch (const FormatException&) {
    return true;
  }
}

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

namespace {

// Hands each room of the answer to `room` in the order of the text, as it is
// found; the answer with every room section it walked left as an empty object,
// or nullopt when the answer is better read whole (see splitSyncAnswer).
// Rooms handed over before a reason to read whole was found are to be dropped.
template <class Room>
std::optional<std::string> walkSyncAnswer(std::string_view text, Room&& room) {
  // Each reason to read the answer whole ends the walk as if it were
  // malformed: either way the answer is read whole.
  std::vector<std::string_view> sections;  // each left as an empty object
  bool seenRooms = false;
  std::array<bool, kSectionKeys.size()> seenSections{};

  const auto opensObject = [&](std::size_t at) { return at < text.size() && text[at] == '{'; };
  const auto readSection = [&](SyncRoomSection section, std::size_t at) {
    const auto end = visitObjectMembers(text, at, [&](std::string_view id, std::size_t valueAt) {
      if (boundedApart(id)) return kMalformedJson;
      const auto valueEnd = skipJsonValue(text, valueAt);
      if (valueEnd != kMalformedJson) {
        room(SyncRoomSpan{section, id, text.substr(valueAt, valueEnd - valueAt)});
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

  std::string rest;
  std::size_t from = 0;
  for (const auto section : sections) {
    const auto at = static_cast<std::size_t>(section.data() - text.data());
    rest.append(text.substr(from, at - from));
    rest.append("{}");
    from = at + section.size();
  }
  rest.append(text.substr(from));
  return rest;
}

}  // namespace

std::optional<SyncAnswerParts> splitSyncAnswer(std::string_view text, std::size_t groups) {
  std::vector<SyncRoomSpan> spans;
  auto rest = walkSyncAnswer(text, [&](const SyncRoomSpan& span) { spans.push_back(span); });
  if (!rest) return std::nullopt;
  SyncAnswerParts parts;
  parts.rest = std::move(*rest);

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

// An answer being read by several workers while one of them still walks it
// for its rooms: each group of rooms is read as soon as the walk has passed
// it.
class SharedRead {
 public:
  SharedRead(std::shared_ptr<const std::string> text, std::size_t workers)
      : text_(std::move(text)),
        groupBytes_(std::max<std::size_t>(text_->size() / (workers * kGroupsPerWorker), 1)),
        // Each group but the last holds at least groupBytes_ of the text.
        groups_(text_->size() / groupBytes_ + 1) {}

  // The walk, by one worker. False when the answer is to be read whole.
  bool walk() {
    std::size_t bytes = 0;
    try {
      auto rest = walkSyncAnswer(*text_, [&](const SyncRoomSpan& span) {
        groups_[walked_].push_back(span);
        bytes += span.value.size();
        if (bytes >= groupBytes_) {
          publish(++walked_);
          bytes = 0;
        }
      });
      if (rest) rest_ = std::move(*rest);
      if (!rest) whole_ = true;
    } catch (...) {
      // Out of memory: the others must not wait for groups that never come.
      whole_ = true;
      publish(walked_ | kWalked);
      throw;
    }
    if (!groups_[walked_].empty()) ++walked_;
    publish(walked_ | kWalked);
    return !whole_;
  }

  const std::string& rest() const { return rest_; }  // once walk() gave true

  // The next group no worker took, once the walk passed it; nullopt when no
  // group is left or the answer is to be read whole.
  std::optional<std::size_t> take() {
    const std::size_t at = next_++;
    auto published = published_.load(std::memory_order_acquire);
    while ((published & ~kWalked) <= at && (published & kWalked) == 0) {
      published_.wait(published, std::memory_order_acquire);
      published = published_.load(std::memory_order_acquire);
    }
    if (whole_ || broken_ || at >= (published & ~kWalked)) return std::nullopt;
    return at;
  }
  const std::vector<SyncRoomSpan>& group(std::size_t at) const { return groups_[at]; }
  // The groups the walk found, once every worker is done.
  std::size_t groups() const { return walked_; }

  // A part is no JSON: the workers stop, and the answer is read whole.
  void breaks() { broken_ = true; }
  bool whole() const { return whole_ || broken_; }

 private:
  static constexpr std::size_t kWalked = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

  void publish(std::size_t published) {
    published_.store(published, std::memory_order_release);
    published_.notify_all();
  }

  const std::shared_ptr<const std::string> text_;  // the spans point into it
  const std::size_t groupBytes_;
  // Written by the walk up to the published count; sized up front, never
  // moved while the others read.
  std::vector<std::vector<SyncRoomSpan>> groups_;
  std::size_t walked_ = 0;  // the walk's own count
  std::string rest_;
  std::atomic<std::size_t> published_{0};  // groups ready, and kWalked at the end
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> whole_{false};
  std::atomic<bool> broken_{false};
};

// What one worker read: the rest, when it walked the answer, and the groups
// it took.
struct PartsRead {
  std::optional<SyncUpdate> rest;
  std::vector<std::pair<std::size_t, SyncRoomGroup>> groups;
  WorkerHeapMarks marks;
};

PartsRead readParts(SharedRead& shared, bool walks) {
  PartsRead read;
  try {
    if (walks && shared.walk()) read.rest = readSyncUpdateText(shared.rest());
    while (const auto at = shared.take()) {
      read.groups.emplace_back(*at, readSyncRoomGroup(shared.group(*at)));
    }
  } catch (const FormatException&) {
    shared.breaks();
  }
  read.marks = WorkerHeapMarks::take();
  return read;
}

// The rooms of a large answer are read on workers of their own, one of which
// first walks the answer for them and then reads the rest. Whatever cannot be
// read in parts is read whole, which also gives a broken answer the error of
// its whole text.
tandrel::async::Future<SyncUpdate> readInParts(std::shared_ptr<const std::string> text) {
  using tandrel::async::runInBackground;
  const auto readWhole = [text] {
    auto update = readSyncUpdateText(*text);
    update.workerHeapMarks = WorkerHeapMarks::take();
    return update;
  };
  const std::size_t workers = answerWorkers(text->size());
  auto shared = std::make_shared<SharedRead>(text, workers);
  std::vector<tandrel::async::Future<PartsRead>> reads;
  for (std::size_t i = 0; i < workers; ++i) {
    reads.push_back(runInBackground([shared, i] { return readParts(*shared, i == 0); }));
  }
  auto done = co_await tandrel::async::whenAll(std::move(reads));
  if (shared->whole()) co_return co_await runInBackground(readWhole);
  std::optional<SyncUpdate> rest;
  std::vector<SyncRoomGroup> groups(shared->groups());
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
