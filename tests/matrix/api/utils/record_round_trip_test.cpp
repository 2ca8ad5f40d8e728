// Every record with a field table, read from a full sample, written and read
// again. A record joins by a line in RecordTypes and a Sample beside it.

#include <gtest/gtest.h>

#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/get_wellknown_support_response.hpp"
#include "matrix/api/generated/model/login_flow.hpp"
#include "matrix/api/generated/model/profile_information.hpp"
#include "matrix/api/generated/model/push_rule_set.hpp"
#include "matrix/api/model/presence_content.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/models/cached_profile_information.hpp"
#include "matrix/src/models/receipts.hpp"

namespace matrix {
namespace {

using nlohmann::ordered_json;

// Every key of the record set, no nulls except where null is a value, keys
// in the order the record writes them (kept keys first).
template <class R>
struct Sample;

template <>
struct Sample<PushCondition> {
  static constexpr std::string_view json =
      R"({"is":">=2","key":"content.x","kind":"event_property_is","pattern":"p*","value":null})";
};
template <>
struct Sample<PushRule> {
  static constexpr std::string_view json =
      R"({"actions":["notify",{"set_tweak":"sound","value":"default"}],)"
      R"("conditions":[{"key":"room_id","kind":"event_match","pattern":"!r:x"}],)"
      R"("default":true,"enabled":false,"pattern":"cake*","rule_id":".m.rule.x"})";
};
template <>
struct Sample<PushRuleSet> {
  static constexpr std::string_view json =
      R"({"content":[{"actions":[],"default":false,"enabled":true,"pattern":"a","rule_id":"a"}],)"
      R"("override":[],"room":[{"actions":["dont_notify"],"default":false,"enabled":true,"rule_id":"!r:x"}],)"
      R"("sender":[],"underride":[{"actions":["notify"],"conditions":[],"default":true,"enabled":true,"rule_id":".u"}]})";
};
template <>
struct Sample<LoginFlow> {
  static constexpr std::string_view json =
      R"({"identity_providers":[{"id":"oidc","name":"X"}],"get_login_token":true,"type":"m.login.sso"})";
};
template <>
struct Sample<ProfileInformation> {
  static constexpr std::string_view json =
      R"({"io.x.status":{"text":"hi"},"avatar_url":"mxc://x.org/a","displayname":"A","m.tz":"UTC"})";
};
template <>
struct Sample<Contact> {
  static constexpr std::string_view json =
      R"({"email_address":"a@x.org","matrix_id":"@a:x","role":"m.role.security"})";
};
template <>
struct Sample<GetWellknownSupportResponse> {
  static constexpr std::string_view json =
      R"({"contacts":[{"role":"m.role.admin"},{"matrix_id":"@b:x","role":"m.role.security"}],)"
      R"("support_page":"https://x.org/help"})";
};
template <>
struct Sample<PresenceContent> {
  static constexpr std::string_view json =
      R"({"presence":"unavailable","last_active_ago":5,"status_msg":"away","currently_active":false})";
};

template <>
struct Sample<CachedPresence> {
  static constexpr std::string_view json =
      R"({"presence":"online","last_active_timestamp":1700000000123,"status_msg":"hi",)"
      R"("currently_active":true,"user_id":"@a:x"})";
};
template <>
struct Sample<CachedProfileInformation> {
  static constexpr std::string_view json =
      R"({"io.x.status":{"text":"hi"},"avatar_url":"mxc://x.org/a","displayname":"A","m.tz":"UTC",)"
      R"("outdated":true,"updated":1700000000123})";
};
template <>
struct Sample<LatestReceiptStateData> {
  static constexpr std::string_view json = R"({"e":"$e","ts":5})";
};
template <>
struct Sample<LatestReceiptStateForTimeline> {
  static constexpr std::string_view json =
      R"({"private":{"e":"$p","ts":3},"public":{"e":"$q","ts":2},"latest":{"e":"$p","ts":3},)"
      R"("others":{"@b:x":{"e":"$o","ts":1}}})";
};
template <>
struct Sample<LatestReceiptState> {
  static constexpr std::string_view json =
      R"({"global":{"public":{"e":"$q","ts":2},"others":{}},"main":{"others":{"@b:x":{"e":"$o","ts":1}}},)"
      R"("thread":{"$root":{"latest":{"e":"$t","ts":4},"others":{}}}})";
};

template <class R>
class RecordRoundTripTest : public ::testing::Test {};

using RecordTypes = ::testing::Types<PushCondition, PushRule, PushRuleSet, LoginFlow, ProfileInformation, Contact,
                                     GetWellknownSupportResponse, PresenceContent, CachedPresence,
                                     CachedProfileInformation, LatestReceiptStateData,
                                     LatestReceiptStateForTimeline, LatestReceiptState>;
TYPED_TEST_SUITE(RecordRoundTripTest, RecordTypes);

TYPED_TEST(RecordRoundTripTest, ReadWriteReadGivesTheSameRecordAndTheSameText) {
  using R = TypeParam;
  const auto sample = ordered_json::parse(Sample<R>::json);
  const R first = record::read<R>(sample);
  const auto written = record::write(first);
  EXPECT_EQ(written.dump(), sample.dump()) << "the sample is full and in written order";
  EXPECT_EQ(record::read<R>(written), first);
  // Sorted JSON reads the same record.
  EXPECT_EQ(record::read<R>(nlohmann::json::parse(Sample<R>::json)), first);
  for (const auto key : record::knownKeys<R>()) {
    EXPECT_TRUE(written.contains(key)) << "the sample lacks \"" << key << "\"";
  }
}

TYPED_TEST(RecordRoundTripTest, UnknownKeysSurviveWhereKeptAndNeverFailTheRead) {
  using R = TypeParam;
  auto sample = ordered_json::parse(Sample<R>::json);
  const ordered_json unknown = {{"z", 1}, {"a", {{"n", nullptr}}}};
  sample["org.example.unknown"] = unknown;
  const auto written = record::write(record::read<R>(sample));
  if constexpr (record::keepsOtherKeys<R>()) {
    ASSERT_TRUE(written.contains("org.example.unknown"));
    // As a value: some records keep their other keys sorted.
    EXPECT_EQ(nlohmann::json(written["org.example.unknown"]), nlohmann::json(unknown));
  } else {
    EXPECT_FALSE(written.contains("org.example.unknown"));
  }
}

}  // namespace
}  // namespace matrix
