/*
 * Checks how JSON events become typed records through record::read and go back through
 * record::write: which fields are required, which faults are forgiven and which keys are written.
 * The cases start from one minimal event and change a single key with a small helper, so a failure
 * points at that key. Log capture shows whether a forgiven fault was reported, and further tests
 * cover nesting depth, ownership of content and the differing forms of related record types.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/basic_event_with_sender.hpp"
#include "matrix/api/model/children_state.hpp"
#include "matrix/api/model/event_types.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/room_summary.hpp"
#include "matrix/api/model/stripped_state_event.hpp"
#include "matrix/api/model/tag_type.hpp"
#include "matrix/api/utils/json_nesting.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/to_device_event.hpp"
#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::LogCapture;

// Holds just the keys that a MatrixEvent needs; the cases below remove or replace one at a time.
// It is shared and constant, so variations are made on copies.
const json kMinimal = json::parse(R"({
  "type": "m.room.message", "content": {}, "sender": "@alice:example.org",
  "event_id": "$e:example.org", "origin_server_ts": 0})");

// Plain json stores its keys sorted, so the result is alphabetical and does not reflect the order
// in the source text.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> result;
  for (auto it = object.begin(); it != object.end(); ++it) result.push_back(it.key());
  return result;
}

// Takes the base by value, so the caller's object stays unchanged. A discarded value acts as the
// signal to remove the key.
json with(json base, const std::string& key, json value) {
  if (value.is_discarded()) {
    base.erase(key);
  } else {
    base[key] = std::move(value);
  }
  return base;
}

// Null could not serve as the removal marker, because a key present with null is a case of its
// own: "type null" and "type missing" are tested separately.
const json kRemove = json(json::value_t::discarded);

TEST(MatrixEvent, MinimalEventReadsAndWritesBackTheSameKeys) {
  LogCapture logs;
  const auto event = record::read<MatrixEvent>(kMinimal);
  EXPECT_EQ(event.type, "m.room.message");
  EXPECT_EQ(event.senderId, "@alice:example.org");
  EXPECT_EQ(event.eventId, "$e:example.org");
  EXPECT_EQ(millisecondsSinceEpoch(event.originServerTs), 0);
  EXPECT_FALSE(event.stateKey);
  EXPECT_FALSE(event.roomId);
  EXPECT_FALSE(event.unsignedData);
  EXPECT_FALSE(event.redacts);
  EXPECT_EQ(record::write<json>(event), kMinimal);  // no "state_key" key at all
  EXPECT_TRUE(logs.events().empty());

  // Read as stripped state, the missing state key is written as null.
  const auto stripped = record::read<StrippedStateEvent>(kMinimal);
  // Stripped state has no event id or timestamp, so those two keys are gone, while "state_key"
  // appears although the input had none.
  EXPECT_EQ(keys(record::write<json>(stripped)),
            (std::vector<std::string>{"content", "sender", "state_key", "type"}));
  EXPECT_TRUE(record::write<json>(stripped)["state_key"].is_null());
}

// The null deep inside the content must survive, since only the record's own fields follow the
// rules for absent values.
TEST(MatrixEvent, EveryFieldRoundTrips) {
  const json full = json::parse(R"({
    "type": "m.room.member", "content": {"membership": "join", "n": [1, {"x": null}]},
    "sender": "@a:b", "state_key": "@a:b", "event_id": "$1", "origin_server_ts": 1700000000123,
    "unsigned": {"age": 5, "prev_content": {"membership": "invite"}},
    "room_id": "!r:b", "redacts": "$0"})");
  EXPECT_EQ(record::write<json>(record::read<MatrixEvent>(full)), full);
  json moved = full;
  // Reading from a temporary may take the parts over instead of copying them. The copy is given up
  // here so that "full" stays intact for the comparison.
  EXPECT_EQ(record::write<json>(record::read<MatrixEvent>(std::move(moved))), full);
}

TEST(MatrixEvent, FieldRulesDecideBetweenFailureAndLenience) {
  struct Case {
    std::string what;
    json input;
    bool fails;
  };
  // Times are limited to 8,640,000,000,000,000 ms either side of the epoch, which is 100,000,000
  // days of 86,400,000 ms. The limit itself is accepted and one more is refused. For an optional
  // field null counts as absent, but a wrong type still fails; "state_key" is the exception and is
  // forgiven.
  const std::vector<Case> cases = {
      {"type missing", with(kMinimal, "type", kRemove), true},
      {"type null", with(kMinimal, "type", nullptr), true},
      {"content a list", with(kMinimal, "content", json::array()), true},
      {"content missing", with(kMinimal, "content", kRemove), true},
      {"sender a number", with(kMinimal, "sender", 1), true},
      {"event_id missing", with(kMinimal, "event_id", kRemove), true},
      {"origin_server_ts text", with(kMinimal, "origin_server_ts", "0"), true},
      {"origin_server_ts a fraction", with(kMinimal, "origin_server_ts", 1.5), true},
      {"origin_server_ts past the range", with(kMinimal, "origin_server_ts", 8'640'000'000'000'001),
       true},
      {"origin_server_ts before the range",
       with(kMinimal, "origin_server_ts", -8'640'000'000'000'001), true},
      {"origin_server_ts at the range", with(kMinimal, "origin_server_ts", 8'640'000'000'000'000),
       false},
      {"room_id a number", with(kMinimal, "room_id", 1), true},
      {"room_id null", with(kMinimal, "room_id", nullptr), false},
      {"unsigned a list", with(kMinimal, "unsigned", json::array()), true},
      {"redacts an object", with(kMinimal, "redacts", json::object()), true},
      {"state_key a number", with(kMinimal, "state_key", 5), false},
      {"not an object", json::array({kMinimal}), true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    if (c.fails) {
      EXPECT_THROW(record::read<MatrixEvent>(c.input), TypeError) << c.what;
    } else {
      EXPECT_NO_THROW(record::read<MatrixEvent>(c.input)) << c.what;
    }
  }
}

TEST(MatrixEvent, StateKeyOfTheWrongKindIsLoggedAndDropped) {
  LogCapture logs;
  const auto event = record::read<MatrixEvent>(with(kMinimal, "state_key", 5));
  EXPECT_FALSE(event.stateKey);
  ASSERT_EQ(logs.titles(Level::warning).size(), 1u);
  // The class name appears twice because the warning puts its own prefix before the full text of
  // the type error.
  EXPECT_EQ(logs.titles(Level::warning)[0],
            R"(Ignored MatrixEvent "state_key": MatrixEvent: "state_key" must be a string)");

  // Its own fields are read first: a broken event id fails before the state
  // key is even looked at.
  logs.clear();
  // Two faults are present at once; the empty log afterwards proves which one was met first.
  EXPECT_THROW(record::read<MatrixEvent>(with(with(kMinimal, "state_key", 5), "event_id", 3)),
               TypeError);
  EXPECT_TRUE(logs.events().empty());
}

// The top-level "prev_content" has no field in the record and is lost, while "unsigned" is kept as
// a whole with whatever it holds.
TEST(MatrixEvent, PrevContentSurvivesOnlyInsideUnsigned) {
  json input = with(kMinimal, "prev_content", {{"name", "old"}});
  input["unsigned"] = {{"prev_content", {{"name", "older"}}}};
  const auto written = record::write<json>(record::read<MatrixEvent>(input));
  EXPECT_FALSE(written.contains("prev_content"));
  EXPECT_EQ(written["unsigned"]["prev_content"]["name"], "older");
}

// Changing the input after reading must not show in the record, so the nested content has to be a
// real copy.
TEST(MatrixEvent, ContentIsTheRecordsOwn) {
  json input = with(kMinimal, "content", {{"nested", {{"a", 1}}}});
  const auto event = record::read<MatrixEvent>(input);
  input["content"]["nested"]["a"] = 2;
  EXPECT_EQ(event.content["nested"]["a"], 1);
}

// One millisecond before the epoch is the value that rounding towards zero would turn into 0.
TEST(MatrixEvent, TimesBeforeTheEpochWriteBackExactly) {
  const auto event = record::read<MatrixEvent>(with(kMinimal, "origin_server_ts", -1));
  EXPECT_EQ(event.originServerTs, Timestamp(std::chrono::milliseconds(-1)));
  EXPECT_EQ(record::write<json>(event)["origin_server_ts"], -1);
}

TEST(MatrixEvent, ContentOrUnsignedNestedTooDeeplyIsRefused) {
  // What parseJson marked is refused without a walk; the rest is kept whole.
  const auto event = [](const std::string& key, std::size_t levels) {
    std::string member;
    // Builds levels - 1 lists around one empty object: for 3 levels the text is "[[{}]]". The
    // object holding "x" adds one more level around it.
    for (std::size_t i = 1; i < levels; ++i) member += "[";
    member += "{}";
    member.append(levels - 1, ']');
    std::string text = kMinimal.dump();
    text.insert(text.size() - 1, ",\"" + key + "\":{\"x\":" + member + "}");  // the last "content" wins
    return parseJson(text);
  };
  for (const std::string key : {"content", "unsigned"}) {
    SCOPED_TRACE(key);
    // With the surrounding object this reaches exactly kMaxJsonNesting, the deepest value still
    // accepted.
    const json fits = event(key, kMaxJsonNesting - 1);
    const auto read = record::read<MatrixEvent>(fits);
    EXPECT_EQ(key == "content" ? read.content : *read.unsignedData, fits[key]);

    // Tests one level too many and a depth far beyond it, since the limit must hold in both
    // places.
    for (const std::size_t levels : {kMaxJsonNesting, std::size_t{1'500}}) {
      json over = event(key, levels);
      // The copying read has to come first, because the next line gives the value away.
      EXPECT_THROW(record::read<MatrixEvent>(over), JsonNestingError) << levels;
      EXPECT_THROW(record::read<MatrixEvent>(std::move(over)), JsonNestingError) << levels;
    }
  }
  // The limit is not special to MatrixEvent: the smaller record types refuse the same content.
  json deepContent = event("content", kMaxJsonNesting);
  EXPECT_THROW(record::read<BasicEvent>(deepContent), JsonNestingError);
  EXPECT_THROW(record::read<StrippedStateEvent>(deepContent), JsonNestingError);
}

// The related types share fields but not rules: ChildrenState needs a timestamp and writes a
// missing state key as null, while BasicEvent writes nothing beyond type and content.
TEST(EventRecords, EachClassWritesItsOwnForm) {
  const json childJson = json::parse(R"({"type": "m.space.child", "content": {"via": ["b"]},
      "sender": "@a:b", "state_key": "!child:b", "origin_server_ts": 42})");
  const auto child = record::read<ChildrenState>(childJson);
  EXPECT_EQ(record::write<json>(child), childJson);
  EXPECT_THROW(record::read<ChildrenState>(with(childJson, "origin_server_ts", kRemove)), TypeError);
  EXPECT_TRUE(
      record::write<json>(record::read<ChildrenState>(with(childJson, "state_key", kRemove)))
          ["state_key"]
              .is_null());

  EXPECT_EQ(record::write<json>(record::read<BasicEvent>(kMinimal)),
            json::parse(R"({"type": "m.room.message", "content": {}})"));
  EXPECT_THROW(record::read<BasicEventWithSender>(with(kMinimal, "sender", kRemove)), TypeError);
}

// The field exists only in memory. A sender cannot fill it through the JSON, and a value set by
// the program does not leave through writing.
TEST(ToDeviceEvent, EncryptedContentIsNeverReadOrWritten) {
  const json input = json::parse(R"({"type": "m.room_key", "content": {"k": 1},
      "sender": "@a:b", "encryptedContent": {"x": 1}})");
  auto event = record::read<ToDeviceEvent>(input);
  EXPECT_FALSE(event.encryptedContent);
  event.encryptedContent = json{{"algorithm", "m.olm.v1.curve25519-aes-sha2"}};
  EXPECT_EQ(record::write<json>(event),
            json::parse(R"({"type": "m.room_key", "content": {"k": 1}, "sender": "@a:b"})"));
}

// Absent fields add no keys, not even null. A single wrong element fails the whole list of heroes,
// and a number given as text is not converted.
TEST(RoomSummary, OptionalFieldsAreStrict) {
  EXPECT_EQ(record::write<json>(record::read<RoomSummary>(json::object())), json::object());
  EXPECT_THROW(record::read<RoomSummary>(json::parse(R"({"m.heroes": ["@a:b", 1]})")), TypeError);
  EXPECT_THROW(record::read<RoomSummary>(json::parse(R"({"m.heroes": "@a:b"})")), TypeError);
  EXPECT_THROW(record::read<RoomSummary>(json::parse(R"({"m.joined_member_count": "2"})")),
               TypeError);
}

// The rule applies to names that begin with exactly "m.", in lower case and with the dot. Among
// those only the reserved names pass, compared in full, so a plural or a trailing space is
// refused. Any other name is accepted, even an empty one.
TEST(TagType, OnlyReservedNamesAreValidUnderTheMatrixPrefix) {
  for (const char* valid : {"m.favourite", "m.lowpriority", "m.server_notice", "u.work", "work",
                            "", "M.favourite", "mfavourite"}) {
    EXPECT_TRUE(TagType::isValid(valid)) << valid;
  }
  for (const char* invalid : {"m.", "m.work", "m.favourites", "m.favourite "}) {
    EXPECT_FALSE(TagType::isValid(invalid)) << invalid;
  }
}

TEST(EventTypes, SecretStorageKeyType) {
  EXPECT_EQ(EventTypes::secretStorageKey("abc"), "m.secret_storage.key.abc");
  EXPECT_EQ(EventTypes::Message, "m.room.message");
}

}  // namespace
}  // namespace matrix
