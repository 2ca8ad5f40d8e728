/*
 * Reads receipts and cached records from JSON and compares what is kept, dropped or refused. The
 * receipt event reader passes over entries that do not fit and keeps the others, while the latest
 * receipt state and the cached records throw on a bad value. Some values are also written back, to
 * show which parts are left out.
 */
#include "matrix/src/models/receipts.hpp"

#include <gtest/gtest.h>

#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/models/cached_profile_information.hpp"

namespace matrix {
namespace {

using nlohmann::json;

TEST(ReceiptEventContentTest, PassesOverWhatIsNotAReceipt) {
  const auto content = ReceiptEventContent::fromJson(json::parse(R"({
    "$e": {
      "m.read": {
        "@a:x": {"ts": 1},
        "@b:x": {"ts": 2, "thread_id": "main"},
        "@c:x": {"ts": 3, "thread_id": null},
        "@d:x": {"ts": "4"},
        "@e:x": {"ts": 5, "thread_id": 6},
        "not a user": {"ts": 7},
        "@f:x": 8
      },
      "m.read.private": {"@a:x": {"ts": 9}},
      "m.unknown": {"@a:x": {"ts": 10}}
    },
    "no-dollar": {"m.read": {"@a:x": {"ts": 11}}},
    "$f": "not an object",
    "$g": {"m.unknown": {"@a:x": {"ts": 1}}, "m.read": {"bad": {"ts": 1}}}
  })"));
  // Only "$e" is left: "$g" disappears as a whole because no valid receipt remains in it. A null
  // thread id counts as none, but a number there drops the receipt of @e:x, just as a time given
  // as text drops that of @d:x.
  const ReceiptEventContent expected{
      {{"$e",
        {{ReceiptType::mRead,
          {{"@a:x", {1, std::nullopt}}, {"@b:x", {2, "main"}}, {"@c:x", {3, std::nullopt}}}},
         {ReceiptType::mReadPrivate, {{"@a:x", {9, std::nullopt}}}}}}}};
  EXPECT_EQ(content, expected);
  EXPECT_EQ(ReceiptEventContent::fromJson(content.toJson()), content);
  EXPECT_EQ(ReceiptEventContent::fromJson(json::array()), ReceiptEventContent{});
}

TEST(LatestReceiptStateTest, EmptyPartsAreLeftOut) {
  const auto empty = LatestReceiptState::fromJson(json::object());
  EXPECT_EQ(empty, LatestReceiptState{});
  EXPECT_EQ(empty.toJson(), json({{"global", {{"others", json::object()}}}}));
  // An empty object under "main" is read as no main part at all.
  EXPECT_FALSE(LatestReceiptState::fromJson({{"main", json::object()}}).main);
  EXPECT_THROW(LatestReceiptState::fromJson({{"global", {{"public", {{"e", 1}, {"ts", 2}}}}}}),
               std::exception);
}

TEST(CachedRecordsTest, StrictWhereTheStoreNeedsIt) {
  EXPECT_THROW(CachedPresence::fromJson({{"presence", "away"}, {"user_id", "@a:x"}}),
               std::exception);
  // 9'000'000'000'000'000 ms is above 8'640'000'000'000'000, the largest time that the call
  // notification tests accept.
  EXPECT_THROW(CachedPresence::fromJson({{"presence", "online"},
                                         {"user_id", "@a:x"},
                                         {"last_active_timestamp", 9'000'000'000'000'000}}),
               std::exception);
  // A null status message counts as none and is not written back.
  EXPECT_EQ(CachedPresence::fromJson(
                {{"presence", "online"}, {"user_id", "@a:x"}, {"status_msg", nullptr}})
                .toJson(),
            json({{"presence", "online"}, {"user_id", "@a:x"}}));
  EXPECT_THROW(CachedProfileInformation::fromJson({{"outdated", "no"}, {"updated", 1}}),
               std::exception);
  EXPECT_THROW(CachedProfileInformation::fromJson(
                   {{"avatar_url", "https://x/a"}, {"outdated", false}, {"updated", 1}}),
               std::exception);
}

}  // namespace
}  // namespace matrix
