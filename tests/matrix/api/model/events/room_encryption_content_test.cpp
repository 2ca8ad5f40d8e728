/*
 * Checks the round trip of two room state contents, encryption settings and tombstones, through
 * tables of input, expected output and number of warnings. Both records always write their
 * required texts, as empty strings when they were missing or wrongly typed, and log a warning for
 * each. Optional numbers are left out instead.
 */
#include "matrix/api/model/events/room_encryption_content.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrix/api/model/events/tombstone_content.hpp"
#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::LogCapture;

struct Case {
  std::string name;
  json content;
  json written;
  // Warnings logged while reading and writing the one content, compared exactly, so an extra
  // message fails the case as surely as a missing one.
  std::size_t warnings;
};

TEST(RoomStateContentTest, RoomEncryption) {
  // Numbers are not converted: the text "604800000" and the fraction 1.5 both become absent, with
  // one warning each, so 2 in that case. An explicit null counts as not given and logs nothing.
  const std::vector<Case> cases = {
      {"empty", json::object(), {{"algorithm", ""}}, 1},
      {"full",
       {{"algorithm", "m.megolm.v1.aes-sha2"},
        {"rotation_period_ms", 604800000},
        {"rotation_period_msgs", 100}},
       {{"algorithm", "m.megolm.v1.aes-sha2"},
        {"rotation_period_ms", 604800000},
        {"rotation_period_msgs", 100}},
       0},
      {"wrong types are absent",
       {{"algorithm", "m.megolm.v1.aes-sha2"},
        {"rotation_period_ms", "604800000"},
        {"rotation_period_msgs", 1.5}},
       {{"algorithm", "m.megolm.v1.aes-sha2"}}, 2},
      {"null is simply absent",
       {{"algorithm", "a"}, {"rotation_period_ms", nullptr}}, {{"algorithm", "a"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(record::write<json>(record::read<RoomEncryptionContent>(c.content)), c.written);
    EXPECT_EQ(logs.titles(Level::warning).size(), c.warnings);
  }
}

TEST(RoomStateContentTest, Tombstone) {
  const std::vector<Case> cases = {
      {"empty", json::object(), {{"body", ""}, {"replacement_room", ""}}, 2},
      {"full",
       {{"body", "This room has moved"}, {"replacement_room", "!new:example.org"}},
       {{"body", "This room has moved"}, {"replacement_room", "!new:example.org"}}, 0},
      {"wrong type",
       {{"body", 3}, {"replacement_room", "!new:example.org"}, {"other", 1}},
       {{"body", ""}, {"replacement_room", "!new:example.org"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The capture is already alive here, as it has to be to see the warnings of this read.
    const auto tombstone = record::read<TombstoneContent>(c.content);
    EXPECT_EQ(record::write<json>(tombstone), c.written);
    EXPECT_EQ(logs.titles(Level::warning).size(), c.warnings);
  }
  // The body is missing here, which must not stop the other field from being read.
  EXPECT_EQ(record::read<TombstoneContent>(json{{"replacement_room", "!r:s"}}).replacementRoom, "!r:s");
}

}  // namespace
}  // namespace matrix
