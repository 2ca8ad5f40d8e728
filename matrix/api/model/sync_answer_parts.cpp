/*
 * Splits the text of a sync answer so that its rooms can be parsed in groups apart from the rest,
 * then merges the results. splitSyncAnswer walks the text once without building JSON, collecting
 * views of the rooms and a copy of the text with the walked sections emptied. readSyncRoomGroup
 * parses the rooms of one group, and joinSyncAnswer puts them into the update read from the rest.
 * The views point into the answer's text, which must outlive the reading of the groups.
 */
#include "matrix/api/model/sync_answer_parts.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

// Keys are compared as raw text, quotes included. An index here is cast to SyncRoomSection, so the
// order must match that enum.
constexpr std::array<std::string_view, 4> kSectionKeys = {"\"join\"", "\"invite\"", "\"leave\"",
                                                          "\"knock\""};

// A room's object sits in the answer, in "rooms", in its section.
constexpr std::size_t kRoomDepth = 3;

bool escaped(std::string_view key) { return key.find('\\') != std::string_view::npos; }

struct Cut {
  std::string_view value;  // replaced by an empty object in the rest
};

// Parsing happens outside the try, so its errors reach the caller. A TypeError from reading the
// record keeps the id with no update, which joinRooms needs to handle duplicates.
template <class Update>
void readRoom(const JsonMemberSpan& member, SyncRoomList<Update>& rooms) {
  auto id = parseJsonValue(member.key, kRoomDepth - 1).get<std::string>();
  auto value = parseJsonValue(member.value, kRoomDepth);
  try {
    rooms.emplace_back(std::move(id), record::read<Update>(std::move(value)));
  } catch (const TypeError&) {
    // The id is still intact: std::move is just a cast, and the read throws before emplace_back
    // runs.
    rooms.emplace_back(std::move(id), std::nullopt);
  }
}

// The last entry for an id wins, even an unreadable one: A, B, then an unreadable A leaves just B.
// A section without rooms is not created.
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

// Gives nullopt for malformed text and for answers that must be read whole. At most `groups`
// groups are made, with 0 taken as 1; an answer without rooms gives none.
std::optional<SyncAnswerParts> splitSyncAnswer(std::string_view text, std::size_t groups) {
  SyncAnswerParts parts;
  std::vector<SyncRoomSpan> spans;
  std::vector<Cut> cuts;
  // Set when the answer must be read whole although it is well-formed.
  bool whole = false;
  bool seenRooms = false;
  std::array<bool, kSectionKeys.size()> seenSections{};

  const auto opensObject = [&](std::size_t at) { return at < text.size() && text[at] == '{'; };
  const auto readSection = [&](SyncRoomSection section, std::size_t at) {
    const auto end = visitObjectMembers(text, at, [&](std::string_view id, std::size_t valueAt) {
      // The whole read bounds members with these names as event content, so a room under such an
      // id is left to it.
      if (id == "\"content\"" || id == "\"unsigned\"") whole = true;
      // Returning the malformed mark is how a visitor stops the walk at once; `whole` records that
      // the text itself was not at fault.
      if (whole) return kMalformedJson;
      const auto valueEnd = json_members_detail::skipValue(text, valueAt);
      if (valueEnd != kMalformedJson) {
        spans.push_back({section, {id, text.substr(valueAt, valueEnd - valueAt)}});
      }
      return valueEnd;
    });
    if (end != kMalformedJson) cuts.push_back({text.substr(at, end - at)});
    return end;
  };
  const auto readRooms = [&](std::size_t at) {
    return visitObjectMembers(text, at, [&](std::string_view key, std::size_t valueAt) {
      if (escaped(key)) whole = true;
      if (whole) return kMalformedJson;
      const auto known = std::find(kSectionKeys.begin(), kSectionKeys.end(), key);
      if (known == kSectionKeys.end()) return kSkipJsonValue;
      const auto index = static_cast<std::size_t>(known - kSectionKeys.begin());
      // Marks the section as seen and tests the old mark in one step; a repeated section is left
      // to the whole read.
      if (std::exchange(seenSections[index], true)) whole = true;
      if (whole) return kMalformedJson;
      // A section that is no object is not cut, so it stays in the rest as it was received.
      if (!opensObject(valueAt)) return kSkipJsonValue;
      return readSection(static_cast<SyncRoomSection>(index), valueAt);
    });
  };
  const auto end = visitObjectMembers(text, 0, [&](std::string_view key, std::size_t valueAt) {
    if (escaped(key)) whole = true;
    if (whole) return kMalformedJson;
    if (key != "\"rooms\"") return kSkipJsonValue;
    if (std::exchange(seenRooms, true)) whole = true;
    if (whole) return kMalformedJson;
    if (!opensObject(valueAt)) return kSkipJsonValue;
    return readRooms(valueAt);
  });
  if (whole || end == kMalformedJson || json_members_detail::skipSpace(text, end) != text.size()) {
    return std::nullopt;
  }

  std::size_t from = 0;
  // Cuts come in text order and do not overlap, so one pass is enough:
  // {"rooms":{"join":{"!a":{}}}} becomes {"rooms":{"join":{}}}.
  for (const auto& cut : cuts) {
    const auto at = static_cast<std::size_t>(cut.value.data() - text.data());
    parts.rest.append(text.substr(from, at - from));
    parts.rest.append("{}");
    from = at + cut.value.size();
  }
  parts.rest.append(text.substr(from));

  std::size_t total = 0;
  for (const auto& span : spans) total += span.member.value.size();
  groups = std::max<std::size_t>(groups, 1);
  std::size_t done = 0;
  // With 2 groups and rooms of 60, 10 and 30 bytes, the second room opens a new group since 60 * 2
  // >= 100 * 1; the third joins it, as the limit is reached.
  for (const auto& span : spans) {
    // A new group starts once the ones before hold their share of the bytes.
    if (parts.groups.empty() || (parts.groups.size() < groups &&
                                 done * groups >= total * parts.groups.size())) {
      parts.groups.emplace_back();
    }
    parts.groups.back().push_back(span);
    done += span.member.value.size();
  }
  return parts;
}

SyncRoomGroup readSyncRoomGroup(const std::vector<SyncRoomSpan>& spans) {
  SyncRoomGroup group;
  for (const auto& span : spans) {
    switch (span.section) {
      case SyncRoomSection::join: readRoom(span.member, group.join); break;
      case SyncRoomSection::invite: readRoom(span.member, group.invite); break;
      case SyncRoomSection::leave: readRoom(span.member, group.leave); break;
      case SyncRoomSection::knock: readRoom(span.member, group.knock); break;
    }
  }
  return group;
}

// Groups must come in the order splitSyncAnswer made them, or the wrong one of two duplicate rooms
// would win.
SyncUpdate joinSyncAnswer(SyncUpdate rest, std::vector<SyncRoomGroup> groups) {
  bool any = false;
  for (const auto& group : groups) {
    any = any || !group.join.empty() || !group.invite.empty() || !group.leave.empty() ||
          !group.knock.empty();
  }
  if (!any) return rest;
  // The rest may have come out without rooms, and the joins below need a place to write to.
  if (!rest.rooms) rest.rooms.emplace();
  for (auto& group : groups) {
    joinRooms(rest.rooms->join, group.join);
    joinRooms(rest.rooms->invite, group.invite);
    joinRooms(rest.rooms->leave, group.leave);
    joinRooms(rest.rooms->knock, group.knock);
  }
  return rest;
}

}  // namespace matrix
