#pragma once

// A sync answer's text read into its records. A large one is read in parts:
// its rooms are parsed apart from the rest and from one another, so that
// several workers read one answer at once. The parts join into the records
// that reading the whole answer gives, the same rooms dropped and the same
// room kept where an id is given twice.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// The records of a sync answer's text; TypeError when it is no object,
// FormatException when it is no JSON. A large answer is read on workers: the
// loop stays free meanwhile, and the short-lived trees of the answer stay out
// of the heap that holds the rooms, which could not give its pages back once
// long-lived data sat between them.
tandrel::async::Future<SyncUpdate> readSyncUpdate(std::string text);
// The same, read whole on the calling thread.
SyncUpdate readSyncUpdateText(std::string_view text);

// The parts of a large answer. readSyncUpdate cuts them the same way, but
// hands each group to a worker as soon as its walk of the text has passed it.

// The room sections of "rooms", in the order of SyncRoomGroup's members.
enum class SyncRoomSection { join, invite, leave, knock };

struct SyncRoomSpan {
  SyncRoomSection section;
  std::string_view id;     // as written, quotes and escapes included
  std::string_view value;  // the room's text
};

// A room that cannot be read is empty: it is dropped, and an earlier room of
// the same id with it.
template <class Update>
using SyncRoomList = std::vector<std::pair<std::string, std::optional<Update>>>;

struct SyncRoomGroup {
  SyncRoomList<JoinedRoomUpdate> join;
  SyncRoomList<InvitedRoomUpdate> invite;
  SyncRoomList<LeftRoomUpdate> leave;
  SyncRoomList<KnockRoomUpdate> knock;
};

struct SyncAnswerParts {
  // The answer with every room section it split left as an empty object.
  std::string rest;
  // The rooms in the order of the text, in groups of about equal size.
  std::vector<std::vector<SyncRoomSpan>> groups;
};

// nullopt when the answer is better read whole: it is no object, a key
// above the rooms is written with escapes, "rooms" or one of its sections is
// named twice, or a room's id, escapes read, is "content" or "unsigned"
// (bounded apart when parsed). The spans point into `text`.
std::optional<SyncAnswerParts> splitSyncAnswer(std::string_view text, std::size_t groups);

// FormatException when a room's text is no JSON or nests too deeply.
SyncRoomGroup readSyncRoomGroup(const std::vector<SyncRoomSpan>& spans);

// `rest` read from SyncAnswerParts::rest, with the groups in their order.
SyncUpdate joinSyncAnswer(SyncUpdate rest, std::vector<SyncRoomGroup> groups);

}  // namespace matrix
