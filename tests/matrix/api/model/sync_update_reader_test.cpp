#include "matrix/api/model/sync_update_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "matrix/api/utils/format_exception.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::LogCapture;

// The parts read one after another, as the workers read them at once.
std::optional<SyncUpdate> readInParts(const std::string& text, std::size_t groups) {
  auto parts = splitSyncAnswer(text, groups);
  if (!parts) return std::nullopt;
  EXPECT_LE(parts->groups.size(), groups);
  std::vector<SyncRoomGroup> read;
  for (const auto& group : parts->groups) read.push_back(readSyncRoomGroup(group));
  return joinSyncAnswer(readSyncUpdateText(parts->rest), std::move(read));
}

const std::string kRoom =
    R"({"timeline": {"events": [{"type": "m.room.message", "content": {"body": "hi"},
        "sender": "@a:b", "event_id": "$1", "origin_server_ts": 1}], "limited": true}})";
const std::string kOtherRoom = R"({"state": {"events": []}, "unread_notifications": {"highlight_count": 2}})";

std::string answer(const std::string& rooms) {
  return R"({"next_batch": "n1", "account_data": {"events": [{"type": "m.x", "content": {}}]},)"
         R"( "rooms": )" + rooms + "}";
}

// Whatever the answer, the parts give what the whole gives, or leave the
// answer to be read whole.
TEST(SyncAnswerParts, GiveTheRecordsOfTheWholeAnswer) {
  LogCapture quiet;
  struct Case {
    const char* name;
    std::string text;
    bool split;
  };
  const std::vector<Case> cases = {
      {"every section",
       answer(R"({"join": {"!a:x": )" + kRoom + R"(, "!b:x": )" + kOtherRoom + R"(, "!c:x": )" +
              kRoom + R"(}, "invite": {"!i:x": {"invite_state": {"events": [{"type": "m.room.name",)"
              R"( "state_key": "", "sender": "@a:b", "content": {"name": "N"}}]}}},)"
              R"( "leave": {"!l:x": )" + kRoom + R"(}, "knock": {"!k:x": {}}})"),
       true},
      {"an id given twice keeps the last room",
       answer(R"({"join": {"!a:x": )" + kRoom + R"(, "!a:x": )" + kOtherRoom + "}}"), true},
      {"a last room that is no object drops the id",
       answer(R"({"join": {"!a:x": )" + kRoom + R"(, "!b:x": {}, "!a:x": 5}})"), true},
      {"a first room that is no object is replaced",
       answer(R"({"join": {"!a:x": [], "!a:x": )" + kRoom + "}}"), true},
      {"an id with escapes", answer(R"({"join": {"!\u0061\"b:x": )" + kRoom + "}}"), true},
      {"a room of the wrong kind", answer(R"({"join": {"!a:x": "text", "!b:x": )" + kRoom + "}}"),
       true},
      {"a section that is no object", answer(R"({"join": [1], "leave": {"!l:x": {}}})"), true},
      {"empty sections", answer(R"({"join": {}, "invite": {}})"), true},
      {"rooms that are no object", answer("[]"), true},
      {"no rooms", R"({"next_batch": "n1", "presence": {"events": []}})", true},
      {"an unknown section stays with the rest", answer(R"({"other": {"!a:x": {}}})"), true},
      {"rooms given twice", answer(R"({"join": {}}, "rooms": {"join": {"!a:x": {}}})"), false},
      {"a section given twice", answer(R"({"join": {"!a:x": {}}, "join": {}})"), false},
      {"a top key with escapes", R"({"r\u006foms": {"join": {"!a:x": {}}}})", false},
      {"a room whose id is guarded while parsed",
       answer(R"({"join": {"content": )" + kRoom + "}}"), false},
      // Nested past the bound of an event member: the whole read drops it.
      {"a deep room whose escaped id is guarded while parsed",
       answer(R"({"join": {"!a:x": )" + kRoom + R"(, "\u0063ontent": {"x": )" +
              std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']') + "}}}"),
       false},
      {"an escaped guarded id in a later section",
       answer(R"({"join": {"!a:x": {}}, "leave": {"\u0075nsigned": {}}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = readSyncUpdateText(c.text);
    for (const std::size_t groups : {1u, 2u, 8u}) {
      const auto parts = readInParts(c.text, groups);
      ASSERT_EQ(parts.has_value(), c.split);
      if (parts) EXPECT_TRUE(*parts == expected) << groups << " groups";
    }
  }
}

// A room's text is bounded as deep as it sits in the answer.
TEST(SyncAnswerParts, BoundTheNestingOfARoomAsInTheWholeAnswer) {
  // The answer, "rooms", "join" and the room hold the lists.
  const std::size_t allowed = kMaxDocumentNesting - 4;
  for (const std::size_t lists : {allowed, allowed + 1}) {
    SCOPED_TRACE(lists);
    const std::string text = answer(R"({"join": {"!a:x": {"x": )" + std::string(lists, '[') +
                                    std::string(lists, ']') + "}}}");
    if (lists == allowed) {
      EXPECT_TRUE(*readInParts(text, 2) == readSyncUpdateText(text));
    } else {
      EXPECT_THROW(readSyncUpdateText(text), FormatException);
      EXPECT_THROW(readInParts(text, 2), FormatException);
    }
  }
}

// Byte mutations of a real small answer: the parts read what the whole
// reads, or fail where it fails.
TEST(SyncAnswerParts, AgreeWithTheWholeAnswerUnderByteMutations) {
  LogCapture quiet;
  const std::string base =
      tandrel::testing::readFile(tandrel::testing::testDataPath("sync/realistic_sync.json"));
  std::mt19937 random(1207);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int agreed = 0;
  for (int i = 0; i < 400; ++i) {
    std::string text = base;
    for (std::size_t m = 0, n = 1 + below(3); m < n; ++m) {
      const std::size_t at = below(text.size());
      switch (below(3)) {
        case 0: text[at] = "{}[]\",:\\ 0ax"[below(12)]; break;
        case 1: text.erase(at, 1 + below(6)); break;
        default: text.insert(at, 1, "{}[]\",:\\"[below(8)]); break;
      }
    }
    std::optional<SyncUpdate> whole;
    try {
      whole = readSyncUpdateText(text);
    } catch (const FormatException&) {
    } catch (const TypeError&) {
    }
    std::optional<SyncUpdate> parts;
    bool split = true;
    try {
      parts = readInParts(text, 1 + below(4));
      split = parts.has_value();
    } catch (const FormatException&) {
    }
    if (!split) continue;  // read whole, as above
    ASSERT_EQ(parts.has_value(), whole.has_value()) << text;
    if (parts) {
      ASSERT_TRUE(*parts == *whole) << text;
      ++agreed;
    }
    quiet.clear();
  }
  EXPECT_GT(agreed, 50);
}

// The sync loop's read of a large real answer, its rooms on several workers.
TEST(SyncAnswerParts, ALargeRealAnswerReadOnWorkersEqualsTheWholeRead) {
  const std::string text =
      tandrel::testing::readFile(tandrel::testing::fixturePath("sync-heavy-limit50.json"));
  ASSERT_GE(text.size(), kLargeAnswerBytes);
  const auto parts = splitSyncAnswer(text, 8);
  ASSERT_TRUE(parts.has_value());
  EXPECT_GT(parts->groups.size(), 1u);
  const auto update = tandrel::testing::runUntilComplete(readSyncUpdate(text));
  EXPECT_TRUE(update == readSyncUpdateText(text));
}

// Rooms of a large answer read by several workers, each taking groups in
// turn while the text is still walked for more: the records are those of the
// whole read, a reason to read whole found late still gives them, and one
// room that is no JSON fails the answer as the whole read fails it, wherever
// that room lies.
TEST(SyncAnswerParts, ALargeAnswerOfManyRoomsReadsAsTheWholeAnswer) {
  LogCapture quiet;
  json padded = json::parse(kRoom);
  padded["timeline"]["events"][0]["content"]["body"] = std::string(40 * 1024, 'x');
  const std::string room = padded.dump();
  constexpr int kRooms = 60;
  const auto text = [&](int broken, const std::string& after) {
    std::string rooms;
    for (int i = 0; i < kRooms; ++i) {
      if (i > 0) rooms += ", ";
      rooms += "\"!r" + std::to_string(i) + ":x\": ";
      rooms += i == broken ? R"({"timeline": {"events": [1,]}})" : room;
    }
    return R"({"next_batch": "n1", "rooms": {"join": {)" + rooms + "}" + after + "}}";
  };
  struct Case {
    const char* name;
    std::string after;  // past the joined rooms
    std::size_t joined;
  };
  const std::vector<Case> cases = {
      {"rooms alone", "", kRooms},
      {"a late room id that is bounded apart", R"(, "leave": {"content": {}})", kRooms},
      {"a section named twice", R"(, "join": {"!late:x": {}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = text(-1, c.after);
    ASSERT_GE(whole.size(), kLargeAnswerBytes);
    const auto update = tandrel::testing::runUntilComplete(readSyncUpdate(whole));
    EXPECT_EQ(update.rooms->join->size(), c.joined);
    EXPECT_TRUE(update == readSyncUpdateText(whole));
  }
  for (const int broken : {0, kRooms / 2, kRooms - 1}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(tandrel::testing::runUntilComplete(readSyncUpdate(text(broken, ""))),
                 FormatException);
  }
}

}  // namespace
}  // namespace matrix
