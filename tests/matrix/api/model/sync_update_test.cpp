/*
 * Sync answers are fed to record::read<SyncUpdate> as parsed trees, or to readSyncUpdate as text,
 * and the resulting records are checked by field, by count or by writing them back to JSON.
 * Several tests read the same input twice, from a tree that must stay intact and from one that is
 * moved in, because the two ways have to agree. A LogCapture created before the read collects the
 * log lines, which show how many events were dropped and that no event body was logged. Short
 * literals cover malformed input, and fixture files cover answers of real size.
 */
#include "matrix/api/model/sync_update.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "matrix/api/model/sync_update_reader.hpp"
#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/sync_update_extension.hpp"
#include "matrix/src/utils/sync_update_item_count.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::fixturePath;
using tandrel::testing::LogCapture;
using tandrel::testing::readFile;
using tandrel::testing::testDataPath;

// Text that is no JSON throws json::parse_error here, which fails the calling test before anything
// is read from the tree.
json loadJson(const std::string& path) { return json::parse(readFile(path)); }

// This has what the reader asks of a room event, so erasing "event_id" from a copy is enough to
// make it malformed. It has no "state_key", yet it is accepted in a state list as well as in a
// timeline.
const char* const kEvent =
    R"({"type": "m.room.message", "content": {"body": "hi"}, "sender": "@a:b",
        "event_id": "$1", "origin_server_ts": 1})";

// Parses a fresh tree for each call, so a test may erase or change members without touching the
// event another test gets.
json event() { return json::parse(kEvent); }

// The argument must already be a JSON array. Each inner brace pair starts with a string, so json
// builds objects here and not nested arrays.
json joinedRoom(json timelineEvents) {
  return {{"timeline", {{"events", std::move(timelineEvents)}}}};
}

TEST(SyncUpdate, RealisticAnswerRoundTrips) {
  LogCapture logs;
  const json source = loadJson(testDataPath("sync/realistic_sync.json"));
  const auto update = record::read<SyncUpdate>(source);
  EXPECT_EQ(record::write<json>(update), source);
  // The same answer is read from a tree that may be emptied while reading. It works on a copy
  // because source is still needed for the comparison.
  json consumed = source;
  EXPECT_EQ(record::write<json>(record::read<SyncUpdate>(std::move(consumed))), source);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(logs.events().empty()) << logs.events().front().title;

  EXPECT_EQ(update.nextBatch, "s72595_4483_1934_0_7_2_9_3");
  // A failed ASSERT leaves the test here, before the unset optional would be dereferenced on the
  // next line.
  ASSERT_TRUE(update.rooms);
  const auto& rooms = *update.rooms;
  ASSERT_EQ(rooms.join->size(), 3u);
  EXPECT_EQ(rooms.invite->size(), 2u);
  EXPECT_EQ(rooms.leave->size(), 1u);
  EXPECT_EQ(rooms.knock->size(), 1u);

  const auto& alpha = rooms.join->at("!alpha:example.org");
  EXPECT_EQ(alpha.summary->mHeroes->at(1), "@chloé:example.org");
  EXPECT_EQ(alpha.state->size(), 3u);
  EXPECT_EQ(alpha.timeline->limited, true);
  EXPECT_EQ(alpha.timeline->prevBatch, "t34-23535_0_0");
  const auto& timeline = *alpha.timeline->events;
  ASSERT_EQ(timeline.size(), 5u);
  EXPECT_EQ(timeline[0].unsignedData->at("prev_content")["name"], "Old name");
  EXPECT_EQ(timeline[2].roomId, "!alpha:example.org");
  EXPECT_EQ(timeline[3].redacts, "$oops:example.org");
  // A time before the epoch is a valid time: -1 is kept, and the event is not dropped for it.
  EXPECT_EQ(millisecondsSinceEpoch(timeline[4].originServerTs), -1);
  EXPECT_EQ(alpha.ephemeral->at(1).type, "m.receipt");
  EXPECT_EQ(alpha.accountData->at(1).content["tags"]["m.favourite"]["order"], 0.5);
  EXPECT_EQ(alpha.unreadNotifications->notificationCount, 2);
  // A value that did not come stays unset instead of turning into an empty text or list. Otherwise
  // the round trip above would write members that the source does not have.
  EXPECT_FALSE(rooms.join->at("!beta:example.org").timeline->prevBatch);
  EXPECT_FALSE(rooms.join->at("!gamma:example.org").summary->mHeroes);

  // Invite state holds pointers to events, hence the extra dereference that the timeline lists do
  // not need.
  const auto& invite = *rooms.invite->at("!invited:example.org").inviteState->at(1);
  EXPECT_EQ(invite.stateKey, "@alice:example.org");
  EXPECT_EQ(invite.content["is_direct"], true);

  ASSERT_EQ(update.presence->size(), 2u);
  EXPECT_EQ(update.presence->at(0).presence.presence, PresenceType::online);
  EXPECT_EQ(update.presence->at(0).presence.lastActiveAgo, 2478593);
  EXPECT_EQ(update.presence->at(0).presence.statusMsg, "Making cupcakes");
  EXPECT_EQ(update.presence->at(0).presence.currentlyActive, true);
  EXPECT_EQ(update.presence->at(1).presence.presence, PresenceType::unavailable);
  EXPECT_EQ(update.accountData->size(), 3u);
  EXPECT_EQ(update.toDevice->at(0).senderId, "@bob:example.org");
  EXPECT_EQ(update.deviceLists->changed.size(), 2u);
  EXPECT_EQ(update.deviceLists->left, std::vector<std::string>{"@frank:example.org"});
  EXPECT_EQ(update.deviceOneTimeKeysCount->at("signed_curve25519"), 50);
  EXPECT_EQ(update.deviceUnusedFallbackKeyTypes, std::vector<std::string>{"signed_curve25519"});

  // 3 + 2 + 2 global, 3 device-list entries, 3 + 5 + 2 and 1 in joined
  // rooms, 2 + 1 invite state, 1 + 1 + 1 in the left room.
  EXPECT_EQ(itemCount(update), 7u + 3u + 11u + 3u + 3u);
  EXPECT_TRUE(hasRoomUpdate(update));
}

// The rows below fill this struct by position, and nearly all fields are whole numbers. A field
// that is added or moved here must be added or moved in each row too, or the counts shift to the
// wrong names without an error from the compiler.
struct FixtureCounts {
  const char* file;
  // Some counts are parts of others: redactedMessages lie within messages, and memberStateEvents
  // within stateEvents. In the first row 30 of 3399 messages are redacted. limited counts rooms,
  // not events, and receiptEntries counts users under each receipt type of each event.
  std::size_t joined, invited, timelineEvents, messages, redactedMessages, stateEvents,
      memberStateEvents, limited, receiptEntries, fullyRead, tags, inviteState, presence;
  std::int64_t notifications, highlights;
  std::size_t changedDevices;
};

// Keeps test names and CTest output short: the file names the case.
void PrintTo(const FixtureCounts& counts, std::ostream* out) { *out << counts.file; }

class RealSyncAnswer : public ::testing::TestWithParam<FixtureCounts> {};

// The counts are those the fixtures' description gives for the account.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealSyncAnswer,
    ::testing::Values(
        FixtureCounts{"sync-heavy-limit10.json", 500, 20, 4994, 3399, 30, 4970, 2072, 491, 1394,
                      399, 60, 97, 11, 3138, 108, 0},
        FixtureCounts{"sync-heavy-limit50.json", 500, 20, 16986, 7918, 105, 1862, 1047, 148, 1394,
                      399, 60, 97, 9, 3138, 108, 0},
        FixtureCounts{"sync-heavy-incremental.json", 50, 0, 163, 163, 0, 115, 115, 2, 21, 0, 0, 0,
                      28, 270, 10, 29}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, and the names
      // in a suite must differ. The text is cut at the first dot and its dashes are replaced, so
      // "sync-heavy-limit10.json" gives "sync_heavy_limit10".
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// A dropped event shows up twice in this test, as a warning in the log and as a count that is too
// low. The counts also catch events that would vanish without a warning.
TEST_P(RealSyncAnswer, ReadsCompletely) {
  const auto& f = GetParam();
  LogCapture logs;
  json source = loadJson(fixturePath(f.file));
  const bool checkEvents = std::string(f.file) == "sync-heavy-limit10.json";
  // The copy has to be made before source is moved into the reader, which may take members out of
  // it. For the other files no copy is kept, and the comparison at the end is skipped.
  const json original = checkEvents ? source : json();
  const auto update = record::read<SyncUpdate>(std::move(source));
  EXPECT_TRUE(logs.titles(Level::warning).empty());

  const auto& rooms = *update.rooms;
  EXPECT_EQ(rooms.join->size(), f.joined);
  // A section that is missing from the answer leaves its optional unset, which counts as zero
  // rooms, as the incremental row expects for invites.
  EXPECT_EQ(rooms.invite ? rooms.invite->size() : 0, f.invited);
  EXPECT_EQ(rooms.leave ? rooms.leave->size() : 0, 0u);
  std::size_t timelineEvents = 0, messages = 0, redacted = 0, state = 0, members = 0,
              limited = 0, receipts = 0, fullyRead = 0, tags = 0, inviteState = 0;
  std::int64_t notifications = 0, highlights = 0;
  for (const auto& [roomId, room] : *rooms.join) {
    // value() throws on an unset list, so a joined room without timeline events in its answer
    // fails the test instead of being passed over. The state and ephemeral lists below are held to
    // the same.
    for (const auto& e : room.timeline->events.value()) {
      ++timelineEvents;
      if (e.type == "m.room.message") {
        ++messages;
        // A redacted message is recognised by its content having no members left; it still counts
        // as a message.
        if (e.content.empty()) ++redacted;
      }
    }
    // An unset flag means that the timeline was not cut short.
    if (room.timeline->limited.value_or(false)) ++limited;
    for (const auto& e : room.state.value()) {
      ++state;
      if (e.type == "m.room.member") ++members;
    }
    for (const auto& e : room.ephemeral.value()) {
      if (e.type != "m.receipt") continue;
      // The content nests event id, then receipt type, then user. A user is counted once for each
      // pair of event and type, so one event with two users under one type and one user under
      // another adds 3.
      for (const auto& [eventId, byType] : e.content.items()) {
        for (const auto& [receiptType, users] : byType.items()) receipts += users.size();
      }
    }
    if (room.accountData) {
      for (const auto& e : *room.accountData) {
        // The comparison gives 0 or 1, so a room's list may add to either sum more than once if it
        // repeats a type.
        fullyRead += e.type == "m.fully_read";
        tags += e.type == "m.tag";
      }
    }
    // The section itself must be there in each joined room of these fixtures, while either number
    // in it may be missing and then adds nothing.
    notifications += room.unreadNotifications->notificationCount.value_or(0);
    highlights += room.unreadNotifications->highlightCount.value_or(0);
  }
  if (rooms.invite) {
    for (const auto& [roomId, room] : *rooms.invite) inviteState += room.inviteState->size();
  }
  EXPECT_EQ(timelineEvents, f.timelineEvents);
  EXPECT_EQ(messages, f.messages);
  EXPECT_EQ(redacted, f.redactedMessages);
  EXPECT_EQ(state, f.stateEvents);
  EXPECT_EQ(members, f.memberStateEvents);
  EXPECT_EQ(limited, f.limited);
  EXPECT_EQ(receipts, f.receiptEntries);
  EXPECT_EQ(fullyRead, f.fullyRead);
  EXPECT_EQ(tags, f.tags);
  EXPECT_EQ(inviteState, f.inviteState);
  EXPECT_EQ(update.presence->size(), f.presence);
  EXPECT_EQ(notifications, f.notifications);
  EXPECT_EQ(highlights, f.highlights);
  EXPECT_EQ(update.deviceLists ? update.deviceLists->changed.size() : 0, f.changedDevices);
  // A count of zero has to be kept as an entry. Were it treated as missing, at() would throw here.
  EXPECT_EQ(update.deviceOneTimeKeysCount->at("signed_curve25519"), 0);
  EXPECT_TRUE(update.deviceUnusedFallbackKeyTypes);
  // Global account data may be absent from an answer; where it is present, both events and their
  // order are checked.
  if (update.accountData) {
    ASSERT_EQ(update.accountData->size(), 2u);
    EXPECT_EQ(update.accountData->at(0).type, "m.direct");
    EXPECT_EQ(update.accountData->at(1).type, "m.push_rules");
  }

  // Every room event of the server writes back exactly as it came.
  if (checkEvents) {
    // The room ids come from the records, and original is const, where operator[] needs an
    // existing key. That holds because the records were read from an equal tree.
    for (const auto& [roomId, room] : *rooms.join) {
      const auto& events = original["rooms"]["join"][roomId]["timeline"]["events"];
      // The loop runs over the events of the source, so a record missing at the end makes at()
      // throw. A surplus record would go unnoticed here, but the timeline count above rules it
      // out.
      for (std::size_t i = 0; i < events.size(); ++i) {
        ASSERT_EQ(record::write<json>(room.timeline->events->at(i)), events[i]) << roomId << " " << i;
      }
    }
  }
}

TEST(SyncUpdate, EdgeCasesOfReading) {
  LogCapture logs;
  // No "next_batch": the empty text, written back.
  const auto empty = record::read<SyncUpdate>(json::object());
  EXPECT_EQ(empty.nextBatch, "");
  EXPECT_EQ(record::write<json>(empty), json({{"next_batch", ""}}));
  EXPECT_FALSE(empty.deviceLists);

  // An empty object is a section that did come, unlike the absent one above. It is therefore set
  // with two empty lists, and both are written back although neither was given.
  const auto lists = record::read<SyncUpdate>(json::parse(R"({"device_lists": {}})"));
  ASSERT_TRUE(lists.deviceLists);
  EXPECT_TRUE(lists.deviceLists->changed.empty());
  EXPECT_EQ(record::write<json>(lists)["device_lists"], json::parse(R"({"changed": [], "left": []})"));

  // The stable fallback-key list wins; the other is read only when it is unusable.
  const auto both = record::read<SyncUpdate>(json::parse(
      R"({"device_unused_fallback_key_types": ["a"],
          "org.matrix.msc2732.device_unused_fallback_key_types": ["b"]})"));
  EXPECT_EQ(both.deviceUnusedFallbackKeyTypes, std::vector<std::string>{"a"});
  // The list that was chosen is also written under the unstable name, so the "b" that came under
  // that name is replaced by "a".
  EXPECT_EQ(record::write<json>(both)["org.matrix.msc2732.device_unused_fallback_key_types"],
            json::array({"a"}));
  // A single element that is no string makes the whole stable list unusable; it is not reduced to
  // its good elements. Reading then falls back to the other name.
  const auto unstable = record::read<SyncUpdate>(json::parse(
      R"({"device_unused_fallback_key_types": [1],
          "org.matrix.msc2732.device_unused_fallback_key_types": ["b"]})"));
  EXPECT_EQ(unstable.deviceUnusedFallbackKeyTypes, std::vector<std::string>{"b"});

  // A section with anything but lists in it is no section at all.
  json presence = json::parse(R"({"presence": {"events": [], "x": 1}})");
  // The event added here is well formed, so only the member "x" can be the reason that the section
  // is gone.
  presence["presence"]["events"].push_back(
      json::parse(R"({"type": "m.presence", "content": {"presence": "online"}, "sender": "@a:b"})"));
  EXPECT_FALSE(record::read<SyncUpdate>(presence).presence);

  // An unknown presence value reads as offline.
  const auto odd = record::read<SyncUpdate>(json::parse(R"({"presence": {"events": [
      {"type": "m.presence", "content": {"presence": "busy"}, "sender": "@a:b"}]}})"));
  // The event is kept with the fallback value; an unknown state is not treated as malformed.
  EXPECT_EQ(odd.presence->at(0).presence.presence, PresenceType::offline);
}

// One table covers the event lists of an answer, with a broken element put between two good ones.
// The good one behind it shows that reading goes on after the drop and does not stop there.
TEST(SyncUpdate, AMalformedEventCostsOnlyItself) {
  // Each list holds a good event, then a malformed one, then another good one.
  const json good = event();
  // The lists ask for different members. Type and content are enough for ephemeral events and
  // account data, presence and to-device events also need a sender, and invite and knock state is
  // given a state key as well.
  const json basic = {{"type", "m.good"}, {"content", json::object()}};
  const json withSender = {{"type", "m.good"}, {"content", json::object()}, {"sender", "@a:b"}};
  const json stripped = {{"type", "m.good"}, {"content", json::object()}, {"sender", "@a:b"},
                         {"state_key", ""}};
  const auto section = [](json valid, json broken) {
    return json{{"events", json::array({valid, std::move(broken), valid})}};
  };
  // The malformed events carry the type "m.broken", which the log should name, and the words "body
  // text", which it must not contain. Both are searched for in the log at the end of the loop.
  json noId = event();
  noId.erase("event_id");
  noId["type"] = "m.broken";
  noId["content"] = {{"secret", "body text"}};
  const json badContent = {{"type", "m.broken"}, {"content", "body text"}, {"sender", "@evil:b"}};
  const json noSender = {{"type", "m.broken"}, {"content", {{"secret", "body text"}}}};

  struct Case {
    const char* list;
    json answer;
    std::function<std::size_t(const SyncUpdate&)> count;
  };
  const auto joined = [](json room) { return json{{"rooms", {{"join", {{"!r:b", std::move(room)}}}}}}; };
  // The stated return type matters: without it the lambda would return a copy of the room. The
  // reference is valid as long as the update that was passed in.
  const auto room = [](const SyncUpdate& u) -> const JoinedRoomUpdate& { return u.rooms->join->at("!r:b"); };
  const std::vector<Case> cases = {
      {"timeline", joined({{"timeline", {{"events", json::array({good, noId, good})}}}}),
       [&](const SyncUpdate& u) { return room(u).timeline->events->size(); }},
      {"timeline, no object", joined({{"timeline", {{"events", json::array({good, "body text", good})}}}}),
       [&](const SyncUpdate& u) { return room(u).timeline->events->size(); }},
      {"state", joined({{"state", section(good, noId)}}),
       [&](const SyncUpdate& u) { return room(u).state->size(); }},
      {"ephemeral", joined({{"ephemeral", section(basic, badContent)}}),
       [&](const SyncUpdate& u) { return room(u).ephemeral->size(); }},
      {"room account data", joined({{"account_data", section(basic, badContent)}}),
       [&](const SyncUpdate& u) { return room(u).accountData->size(); }},
      {"invite state",
       {{"rooms", {{"invite", {{"!r:b", {{"invite_state", section(stripped, noSender)}}}}}}}},
       [](const SyncUpdate& u) { return u.rooms->invite->at("!r:b").inviteState->size(); }},
      {"knock state",
       {{"rooms", {{"knock", {{"!r:b", {{"knock_state", section(stripped, badContent)}}}}}}}},
       [](const SyncUpdate& u) { return u.rooms->knock->at("!r:b").knockState->size(); }},
      {"presence", {{"presence", section(withSender, noSender)}},
       [](const SyncUpdate& u) { return u.presence->size(); }},
      {"global account data", {{"account_data", section(basic, json(nullptr))}},
       [](const SyncUpdate& u) { return u.accountData->size(); }},
      {"to-device", {{"to_device", section(withSender, noSender)}},
       [](const SyncUpdate& u) { return u.toDevice->size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    for (const bool consume : {false, true}) {
      // A new capture for each read keeps the count of warnings at one; a shared one would also
      // hold those of the earlier reads.
      LogCapture logs;
      json answer = c.answer;
      answer["next_batch"] = "n2";
      // operator[] creates "rooms" and "join" where a case has none, such as "presence". Where
      // they exist, the room is added beside "!r:b" and leaves it as it is.
      answer["rooms"]["join"]["!other:b"] = joinedRoom(json::array({event()}));
      const auto update =
          consume ? record::read<SyncUpdate>(std::move(answer)) : record::read<SyncUpdate>(answer);
      // Three elements went in, and only the middle one may be missing.
      EXPECT_EQ(c.count(update), 2u);
      // The rest of the answer is processed and the batch token advances.
      EXPECT_EQ(update.nextBatch, "n2");
      EXPECT_EQ(update.rooms->join->at("!other:b").timeline->events->size(), 1u);
      ASSERT_EQ(logs.titles(Level::warning).size(), 1u);
      std::string all;
      for (const auto& entry : logs.events()) all += entry.title + "|" + entry.exception.value_or("");
      EXPECT_EQ(all.find("body text"), std::string::npos) << all;
      // An event that is an object is named by its type. The text "body text" and the null in the
      // table have neither type nor sender, so the log shows a question mark for both.
      EXPECT_TRUE(all.find("m.broken") != std::string::npos ||
                  all.find("of type ? from ?") != std::string::npos)
          << all;
    }
  }
}

// The sync loop reads its answers through readSyncUpdate: a large one on a
// worker, whose log lines must still reach the logger on the main loop.
TEST(SyncUpdate, ReadingAnAnswerTextSmallOrLarge) {
  // Without its id the event is dropped with one warning, which gives the reader something to log
  // in both sizes.
  json broken = event();
  broken.erase("event_id");
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    json answer = {{"next_batch", "n2"}, {"rooms", {{"join", json::object()}}}};
    auto& joined = answer["rooms"]["join"];
    joined["!broken:b"] = joinedRoom(json::array({event(), broken}));
    // A long message pushes the text past the worker's threshold.
    json padding = event();
    // The body alone is as long as the threshold, so with the rest of the answer around it the
    // text is certain to reach it. Ten characters leave the small answer below it.
    padding["content"]["body"] = std::string(large ? kLargeAnswerBytes : 10, 'x');
    joined["!long:b"] = joinedRoom(json::array({padding}));
    const std::string text = answer.dump();
    // Checks the test's own setup: if the threshold or the padding changed, both passes could take
    // the same way through the reader unnoticed.
    ASSERT_EQ(text.size() >= kLargeAnswerBytes, large);

    LogCapture logs;
    const auto update = tandrel::testing::runUntilComplete(readSyncUpdate(text));
    EXPECT_EQ(update.nextBatch, "n2");
    EXPECT_EQ(update.rooms->join->size(), 2u);
    EXPECT_EQ(update.rooms->join->at("!long:b").timeline->events->at(0).content, padding["content"]);
    EXPECT_EQ(update.rooms->join->at("!broken:b").timeline->events->size(), 1u);
    // The count is the same for both sizes, so a warning raised on a worker is neither lost nor
    // logged twice.
    EXPECT_EQ(logs.titles(Level::warning).size(), 1u);

    // Spaces after a JSON value are allowed, so they raise the size without changing what the text
    // means. "[1, 2]" stays a valid document that is no object and gives a TypeError, while the
    // unfinished object stays unfinished and gives a FormatException. Both errors must reach the
    // caller from a worker too.
    const std::string tail(large ? kLargeAnswerBytes : 0, ' ');
    EXPECT_THROW(tandrel::testing::runUntilComplete(readSyncUpdate("[1, 2]" + tail)), TypeError);
    EXPECT_THROW(tandrel::testing::runUntilComplete(readSyncUpdate("{\"rooms\": " + tail)),
                 FormatException);
  }
}

// A large answer's text read as the sync loop reads it (on a worker, moving
// members out of the parsed tree) gives the records that a tree read in place
// by copying gives.
TEST(SyncUpdate, ALargeAnswerReadOnAWorkerEqualsOneReadInPlace) {
  const std::string text = readFile(fixturePath("sync-heavy-limit10.json"));
  // A fixture below the threshold would be read without a worker, and the comparison would then
  // prove much less than it claims.
  ASSERT_GE(text.size(), kLargeAnswerBytes);
  // The tree is const, so the read that gives the expected records cannot move anything out of it.
  const json tree = json::parse(text);
  const auto expected = record::read<SyncUpdate>(tree);
  const auto update = tandrel::testing::runUntilComplete(readSyncUpdate(text));
  EXPECT_EQ(update.rooms->join->size(), 500u);
  EXPECT_TRUE(update == expected);
}

TEST(SyncUpdate, MalformedInputDegradesWhereItMay) {
  // An answer that is no object is refused as a whole (the endpoint checks
  // this before reading).
  EXPECT_THROW(record::read<SyncUpdate>(json::array()), TypeError);
  // Nothing can be kept from such a value, so this is an error for the caller, unlike the damaged
  // members in the table below.
  EXPECT_THROW(record::read<SyncUpdate>(json("text")), TypeError);

  struct Case {
    const char* input;
    std::function<bool(const SyncUpdate&)> holds;
  };
  // The rows share a few rules. A member of the wrong kind unsets its own optional and leaves its
  // neighbours alone, and a room that is no object is left out of its map. A malformed event is
  // left out of its list, which stays set even when it ends up empty. Values without an optional
  // fall back instead, "next_batch" to the empty text and the device lists to empty lists. A time
  // of 9000000000000000000 fits a signed 64-bit number, yet it still costs the event.
  const std::vector<Case> cases = {
      {R"({"next_batch": 5})", [](const SyncUpdate& u) { return u.nextBatch.empty(); }},
      {R"({"rooms": []})", [](const SyncUpdate& u) { return !u.rooms; }},
      {R"({"rooms": {"join": [], "invite": 1, "leave": null, "knock": "x"}})",
       [](const SyncUpdate& u) {
         // The object "rooms" itself is sound, so it stays set while its four sections are unset
         // one by one.
         return u.rooms && !u.rooms->join && !u.rooms->invite && !u.rooms->leave && !u.rooms->knock;
       }},
      {R"({"rooms": {"join": {"!a": [], "!b": 1, "!c": null}}})",
       [](const SyncUpdate& u) { return u.rooms->join->empty(); }},
      {R"({"rooms": {"join": {"!a": {"state": [], "ephemeral": {"events": "x"},
                                     "account_data": {"events": null}}}}})",
       [](const SyncUpdate& u) {
         // A section that is an array, one whose "events" is a text and one whose "events" is null
         // all end the same way, as unset and not as empty.
         const auto& room = u.rooms->join->at("!a");
         return !room.state && !room.ephemeral && !room.accountData;
       }},
      {R"({"rooms": {"join": {"!a": {"state": {"events": [1]}}}}})",
       [](const SyncUpdate& u) { return u.rooms->join->at("!a").state->empty(); }},
      {R"({"rooms": {"join": {"!a": {"state": {"events": [
          {"type": "m.room.name", "content": {}, "sender": "@a:b", "state_key": ""}]}}}}})",
       [](const SyncUpdate& u) { return u.rooms->join->at("!a").state->empty(); }},
      {R"({"rooms": {"join": {"!a": {"summary": {"m.heroes": [1]}}}}})",
       [](const SyncUpdate& u) { return !u.rooms->join->at("!a").summary; }},
      {R"({"rooms": {"join": {"!a": {"summary": [], "unread_notifications": 3}}}})",
       [](const SyncUpdate& u) {
         const auto& room = u.rooms->join->at("!a");
         return !room.summary && !room.unreadNotifications;
       }},
      {R"({"rooms": {"join": {"!a": {"timeline": {"events": {}, "limited": "yes",
                                                  "prev_batch": 5}}}}})",
       [](const SyncUpdate& u) {
         // Values are not converted: "yes" is no boolean and 5 is no text. The timeline stays set
         // although nothing in it could be used.
         const auto& t = *u.rooms->join->at("!a").timeline;
         return !t.events && !t.limited && !t.prevBatch;
       }},
      {R"({"rooms": {"join": {"!a": {"unread_notifications": {"highlight_count": "1",
                                                              "notification_count": 2.5}}}}})",
       [](const SyncUpdate& u) {
         // The text "1" is not parsed as a number and 2.5 is not rounded, so both counts stay
         // unset.
         const auto& n = *u.rooms->join->at("!a").unreadNotifications;
         return !n.highlightCount && !n.notificationCount;
       }},
      {R"({"rooms": {"join": {"!a": {"ephemeral": {"events": [{"type": "m.typing"}]}}}}})",
       [](const SyncUpdate& u) { return u.rooms->join->at("!a").ephemeral->empty(); }},
      {R"({"rooms": {"join": {"!a": {"timeline": {"events": [{"type": "m.room.message",
          "content": {}, "sender": "@a:b", "event_id": "$1",
          "origin_server_ts": 9000000000000000000}]}}}}})",
       [](const SyncUpdate& u) { return u.rooms->join->at("!a").timeline->events->empty(); }},
      {R"({"rooms": {"invite": {"!i": {"invite_state": {"events": [{"type": "m.room.name",
          "content": {}, "sender": "@a:b", "state_key": 5}]}}, "!j": 5}}})",
       [](const SyncUpdate& u) {
         // A state key of the wrong kind is only unset and the event stays, whereas the next row
         // shows that a missing sender drops it. The size of 1 also shows that "!j", which is no
         // object, was left out.
         return u.rooms->invite->size() == 1 &&
                !u.rooms->invite->at("!i").inviteState->at(0)->stateKey;
       }},
      {R"({"rooms": {"invite": {"!i": {"invite_state": {"events": [{"type": "m.room.name",
          "content": {}, "state_key": ""}]}}}}})",
       [](const SyncUpdate& u) { return u.rooms->invite->at("!i").inviteState->empty(); }},
      {R"({"rooms": {"leave": {"!l": {"timeline": {"events": [1]}, "state": {"events": [{}]}},
                               "!m": {"timeline": []}}}})",
       [](const SyncUpdate& u) {
         // Lists whose elements are all malformed are set and empty, but a timeline that is an
         // array is unset. Both rooms stay in the map.
         const auto& left = u.rooms->leave->at("!l");
         return left.timeline->events->empty() && left.state->empty() &&
                !u.rooms->leave->at("!m").timeline;
       }},
      {R"({"rooms": {"knock": {"!k": {"knock_state": {"events": [{"type": "m.room.member",
          "content": [], "sender": "@a:b", "state_key": "@a:b"}]}}}}})",
       [](const SyncUpdate& u) { return u.rooms->knock->at("!k").knockState->empty(); }},
      {R"({"presence": [], "account_data": {"events": 1}, "to_device": "x"})",
       [](const SyncUpdate& u) { return !u.presence && !u.accountData && !u.toDevice; }},
      {R"({"presence": {"events": [{"type": "m.presence", "sender": "@a:b",
          "content": {"presence": 1, "last_active_ago": "5", "status_msg": [],
                      "currently_active": "yes"}}]}})",
       [](const SyncUpdate& u) {
         // The event survives with four unusable values in its content: the state falls back to
         // offline and the other three are unset.
         const auto& p = u.presence->at(0).presence;
         return p.presence == PresenceType::offline && !p.lastActiveAgo && !p.statusMsg &&
                !p.currentlyActive;
       }},
      {R"({"device_lists": {"changed": "x", "left": [1]}})",
       [](const SyncUpdate& u) {
         // The object makes the section set, and each list that is not made up of strings becomes
         // empty on its own.
         return u.deviceLists && u.deviceLists->changed.empty() && u.deviceLists->left.empty();
       }},
      {R"({"device_lists": [], "device_one_time_keys_count": {"a": "1"}})",
       [](const SyncUpdate& u) { return !u.deviceLists && !u.deviceOneTimeKeysCount; }},
      {R"({"device_one_time_keys_count": {"a": 1.5}})",
       [](const SyncUpdate& u) { return !u.deviceOneTimeKeysCount; }},
      // Malformed events outside "rooms" are dropped alone too.
      {R"({"presence": {"events": [1]}})", [](const SyncUpdate& u) { return u.presence->empty(); }},
      {R"({"presence": {"events": [{"type": "m.presence", "content": [], "sender": "@a:b"}]}})",
       [](const SyncUpdate& u) { return u.presence->empty(); }},
      {R"({"account_data": {"events": [{"type": 1, "content": {}}]}})",
       [](const SyncUpdate& u) { return u.accountData->empty(); }},
      {R"({"to_device": {"events": [{"type": "m.dummy", "content": {}, "sender": null}]}})",
       [](const SyncUpdate& u) { return u.toDevice->empty(); }},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const json input = json::parse(c.input);
    // The conditions use at(), which throws when a room or event is missing. Catching that here
    // names the input that failed and lets the remaining cases run.
    try {
      EXPECT_TRUE(c.holds(record::read<SyncUpdate>(input))) << c.input;
      // input is const and was only read by copying, so it is still whole and can serve the
      // second, consuming read.
      json consumed = input;
      EXPECT_TRUE(c.holds(record::read<SyncUpdate>(std::move(consumed)))) << c.input;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.input << ": " << e.what();
    }
  }
}

TEST(SyncUpdate, AnEventNestedTooDeeplyIsDroppedAloneWithItsIdLogged) {
  LogCapture logs;
  // At 600 levels the nesting is beyond what is allowed inside an event, so an event holding it
  // must be dropped.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Deeper than a whole document may nest, but only inside the event.
  const std::string abyss = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  // member chooses where the deep value goes, into "content" or "unsigned"; by default the event
  // is sound. The word "kept" in the body of the sound events is searched for in the log later.
  const auto roomEvent = [&](const std::string& id, const std::string& member = "") {
    return R"({"type": "m.room.message", "sender": "@a:b", "event_id": ")" + id +
           R"(", "origin_server_ts": 1, "state_key": "", "content": {)" +
           (member == "content" ? R"("x": )" + deep : std::string(R"("body": "kept")")) + "}" +
           (member == "unsigned" ? R"(, "unsigned": {"x": )" + deep + "}" : std::string()) + "}";
  };
  // Each event list here holds at least one sound event beside those that are too deep, so a
  // reader that dropped a whole list or room would be noticed.
  const std::string text =
      R"({"next_batch": "n2", "rooms": {"join": {"!r:b": {
           "timeline": {"events": [)" + roomEvent("$1") + "," + roomEvent("$deep", "content") + "," +
      roomEvent("$deepUnsigned", "unsigned") + "," + roomEvent("$4") + R"(], "limited": true},
           "state": {"events": [)" + roomEvent("$deepState", "content") + "," + roomEvent("$6") +
      R"(]}}, "!other:b": {"timeline": {"events": [)" + roomEvent("$7") + R"(]}}},
         "invite": {"!i:b": {"invite_state": {"events": [
           {"type": "m.room.name", "sender": "@a:b", "state_key": "", "content": {"x": )" + deep + R"(}},
           {"type": "m.room.member", "sender": "@a:b", "state_key": "@me:b", "content": {}}]}}}},
       "to_device": {"events": [
         {"type": "m.hostile", "sender": "@evil:b", "content": {"x": )" + deep + R"(}},
         {"type": "m.abyss", "sender": "@evil:b", "content": )" + abyss + R"(},
         {"type": "m.room_key", "sender": "@friend:b", "content": {"k": 1}}]},
       "account_data": {"events": [{"type": "m.deep", "content": {"x": )" + deep + R"(}},
                                   {"type": "m.direct", "content": {}}]}})";

  // The ids keep the order of the list, so comparing them also shows that the survivors were not
  // reordered.
  const auto ids = [](const std::vector<MatrixEvent>& events) {
    std::vector<std::string> result;
    for (const auto& event : events) result.push_back(event.eventId);
    return result;
  };
  // Read from a tree it may consume and from one it must leave intact.
  for (const bool consume : {true, false}) {
    SCOPED_TRACE(consume);
    // The capture is shared by both passes. Without clearing it, the second pass would count 14
    // warnings and not 7.
    logs.clear();
    // The text is parsed again in each pass because the first one moves its tree into the reader.
    json parsed = parseJson(text);
    const auto update = consume ? record::read<SyncUpdate>(std::move(parsed)) : record::read<SyncUpdate>(parsed);
    EXPECT_EQ(update.nextBatch, "n2");
    const auto& room = update.rooms->join->at("!r:b");
    EXPECT_EQ(ids(*room.timeline->events), (std::vector<std::string>{"$1", "$4"}));
    EXPECT_EQ(room.timeline->limited, true);
    EXPECT_EQ(ids(*room.state), (std::vector<std::string>{"$6"}));
    EXPECT_EQ(ids(*update.rooms->join->at("!other:b").timeline->events), (std::vector<std::string>{"$7"}));
    ASSERT_EQ(update.rooms->invite->at("!i:b").inviteState->size(), 1u);
    EXPECT_EQ(update.rooms->invite->at("!i:b").inviteState->at(0)->type, "m.room.member");
    ASSERT_EQ(update.toDevice->size(), 1u);
    EXPECT_EQ(update.toDevice->at(0).senderId, "@friend:b");
    ASSERT_EQ(update.accountData->size(), 1u);
    EXPECT_EQ(update.accountData->at(0).type, "m.direct");

    const auto warnings = logs.titles(Level::warning);
    std::string all;
    for (const auto& event : logs.events()) all += event.title + "|" + event.exception.value_or("") + "\n";
    // The space after "$deep" is needed: without it the name would also be found inside
    // "$deepUnsigned" or "$deepState", and a missing line for "$deep" would pass. Events without
    // an id are named by type and sender, and account data, which has no sender, by its type.
    for (const char* named : {"$deep ", "$deepUnsigned", "$deepState", "m.room.name from @a:b",
                              "m.hostile from @evil:b", "m.abyss from @evil:b", "m.deep"}) {
      EXPECT_NE(all.find(named), std::string::npos) << named << " in\n" << all;
    }
    // One warning belongs to each event that is too deep: 2 in the timeline, 1 in the room state,
    // 1 in the invite state, 2 to-device and 1 in the account data, which makes 7.
    EXPECT_EQ(warnings.size(), 7u) << all;
    // The deep values are runs of opening brackets, so two in a row would mean that part of a body
    // was logged.
    EXPECT_EQ(all.find("[["), std::string::npos) << "no body in the log";
    EXPECT_EQ(all.find("kept"), std::string::npos);
  }

  // Deep structure outside any event is simply not read.
  const auto elsewhere = record::read<SyncUpdate>(parseJson(R"({"next_batch": "n", "x": )" + deep + "}"));
  // The unknown member is not carried along in the record, so it is missing when the update is
  // written again.
  EXPECT_EQ(record::write<json>(elsewhere), json({{"next_batch", "n"}}));
}

TEST(SyncUpdate, InviteAndKnockStateWriteEachEventInItsOwnForm) {
  // A full event put into stripped state keeps its id and time when written.
  const auto full = std::make_shared<const MatrixEvent>(record::read<MatrixEvent>(json::parse(
      R"({"type": "m.room.member", "content": {"membership": "invite"}, "sender": "@a:b",
          "state_key": "@me:b", "event_id": "$full", "origin_server_ts": 1234})")));
  // The empty text is a state key that is present, which is not the same as having none, so it is
  // passed explicitly.
  const auto stripped = std::make_shared<const StrippedStateEvent>(
      "m.room.name", json{{"name", "N"}}, "@a:b", std::string(""));

  InvitedRoomUpdate invite;
  // The list holds pointers to stripped events, and a full event fits in as well. Writing has to
  // go by what the pointer really refers to, or the id and time of the full event would be lost.
  invite.inviteState = StrippedStateList{full, stripped};
  KnockRoomUpdate knock;
  knock.knockState = StrippedStateList{full, stripped};
  // The braced list copies both arrays, so they outlive the temporary trees from which they are
  // taken.
  for (const auto& events : {record::write<json>(invite)["invite_state"]["events"], record::write<json>(knock)["knock_state"]["events"]}) {
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], record::write<json>(*full));
    EXPECT_EQ(events[0]["event_id"], "$full");
    EXPECT_EQ(events[0]["origin_server_ts"], 1234);
    EXPECT_EQ(events[1], record::write<json>(*stripped));
  }
}

TEST(SyncUpdate, InvalidUtf8IsRefusedByTheParserAndKeptVerbatimInRecords) {
  // A body with invalid UTF-8 is no JSON: the answer fails to parse as a whole.
  EXPECT_THROW((void)json::parse("{\"next_batch\": \"\xff\xfe\"}"), json::parse_error);

  // Text built in memory is carried through unchanged, never "repaired".
  json answer = json::parse(R"({"account_data": {"events": [{"type": "t", "content": {}}]}})");
  // The byte c3 opens a sequence of two bytes, but 28 cannot continue one, so this is not valid
  // UTF-8. The byte ff used below does not occur in UTF-8 at all.
  answer["next_batch"] = "\xc3\x28";
  answer["account_data"]["events"][0]["content"]["body"] = "\xff";
  // The comparison is made on the written tree and not on its text, since dump() by default throws
  // on bytes that are not valid UTF-8.
  const auto written = record::write<json>(record::read<SyncUpdate>(answer));
  EXPECT_EQ(written["next_batch"], "\xc3\x28");
  EXPECT_EQ(written["account_data"]["events"][0]["content"]["body"], "\xff");
}

TEST(SyncUpdateFilters, HasRoomUpdate) {
  struct Case {
    const char* input;
    bool expected;
  };
  // More than rooms counts: one event of global account data or one to-device event is enough, as
  // is one joined, invited or left room, even an empty one. Knocked rooms, presence and device
  // lists do not count, and neither do sections that came without entries.
  const std::vector<Case> cases = {
      {R"({"account_data": {"events": [{"type": "m.push_rules", "content": {}}]}})", true},
      {R"({"to_device": {"events": [{"type": "m.dummy", "content": {}, "sender": "@a:b"}]}})",
       true},
      {R"({"rooms": {"join": {"!a": {}}}})", true},
      {R"({"rooms": {"invite": {"!a": {}}}})", true},
      {R"({"rooms": {"leave": {"!a": {}}}})", true},
      {R"({"rooms": {"knock": {"!a": {}}}})", false},
      {R"({"rooms": {"join": {}}, "account_data": {"events": []}})", false},
      {R"({"presence": {"events": [{"type": "m.presence", "content": {}, "sender": "@a:b"}]},
          "device_lists": {"changed": ["@a:b"]}})",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasRoomUpdate(record::read<SyncUpdate>(json::parse(c.input))), c.expected) << c.input;
  }
}

TEST(SyncUpdateItemCount, CountsTheEventsThatAreProcessed) {
  // The lists get 2, 3 and 4 events, so the sum tells which of them were counted. Only state and
  // timeline together give 5; with the ephemeral events it would be 9.
  json room = {{"state", {{"events", json::array()}}},
               {"timeline", {{"events", json::array()}}},
               {"ephemeral", {{"events", json::array()}}}};
  for (int i = 0; i < 2; ++i) room["state"]["events"].push_back(event());
  for (int i = 0; i < 3; ++i) room["timeline"]["events"].push_back(event());
  for (int i = 0; i < 4; ++i) {
    room["ephemeral"]["events"].push_back({{"type", "m.typing"}, {"content", json::object()}});
  }
  const auto update = record::read<SyncUpdate>(json{{"rooms", {{"join", {{"!r:b", room}}}}}});
  EXPECT_EQ(itemCount(update), 5u);
  // In a default update the sections are unset, and counting must treat them as having no items.
  EXPECT_EQ(itemCount(SyncUpdate{}), 0u);
}

}  // namespace
}  // namespace matrix
