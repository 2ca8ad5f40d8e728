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
#include "matrix/api/model/children_state.hpp"
#include "matrix/api/model/events/room_encrypted_content.hpp"
#include "matrix/api/model/events/room_encryption_content.hpp"
#include "matrix/api/model/events/secret_storage_default_key_content.hpp"
#include "matrix/api/model/events/secret_storage_key_content.hpp"
#include "matrix/api/model/events/tombstone_content.hpp"
#include "matrix/api/model/matrix_event.hpp"
#include "matrix/api/model/room_summary.hpp"
#include "matrix/api/model/sync_update.hpp"
#include "matrix/src/utils/to_device_event.hpp"
#include "matrix/api/utils/record.hpp"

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

// Events, their contents and sync records.
template <>
struct Sample<BasicEvent> {
  static constexpr std::string_view json = R"({"type":"m.tag","content":{"tags":{"u.x":{}}}})";
};
template <>
struct Sample<BasicEventWithSender> {
  static constexpr std::string_view json =
      R"({"sender":"@a:x","type":"m.dummy","content":{"n":[1,{"x":null}]}})";
};
template <>
struct Sample<ToDeviceEvent> {
  static constexpr std::string_view json =
      R"({"sender":"@a:x","type":"m.room_key","content":{"session_id":"s"}})";
};
template <>
struct Sample<StrippedStateEvent> {
  static constexpr std::string_view json =
      R"({"state_key":"","sender":"@a:x","type":"m.room.name","content":{"name":"N"}})";
};
template <>
struct Sample<MatrixEvent> {
  static constexpr std::string_view json =
      R"({"event_id":"$e","room_id":"!r:x","origin_server_ts":1700000000123,)"
      R"("unsigned":{"age":5,"prev_content":{"membership":"invite"}},"redacts":"$r",)"
      R"("state_key":"@a:x","sender":"@a:x","type":"m.room.member","content":{"membership":"join"}})";
};
template <>
struct Sample<ChildrenState> {
  static constexpr std::string_view json =
      R"({"origin_server_ts":-1,"state_key":"!c:x","sender":"@a:x","type":"m.space.child",)"
      R"("content":{"via":["x"]}})";
};
template <>
struct Sample<RoomSummary> {
  static constexpr std::string_view json =
      R"({"m.heroes":["@a:x","@b:x"],"m.joined_member_count":2,"m.invited_member_count":0})";
};
template <>
struct Sample<CiphertextInfo> {
  static constexpr std::string_view json = R"({"body":"b","type":1})";
};
template <>
struct Sample<RoomEncryptedContent> {
  static constexpr std::string_view json =
      R"({"algorithm":"m.olm.v1.curve25519-aes-sha2","sender_key":"k","device_id":"D",)"
      R"("session_id":"s","ciphertext":{"a":{"body":"b","type":0},"c":{"body":"d","type":1}}})";
};
template <>
struct Sample<RoomEncryptionContent> {
  static constexpr std::string_view json =
      R"({"algorithm":"m.megolm.v1.aes-sha2","rotation_period_ms":604800000,"rotation_period_msgs":100})";
};
template <>
struct Sample<PassphraseInfo> {
  static constexpr std::string_view json =
      R"({"algorithm":"m.pbkdf2","salt":"s","iterations":500000,"bits":256})";
};
template <>
struct Sample<SecretStorageKeyContent> {
  static constexpr std::string_view json =
      R"({"passphrase":{"algorithm":"m.pbkdf2","salt":"s","iterations":1,"bits":256},)"
      R"("iv":"i","mac":"m","algorithm":"m.secret_storage.v1.aes-hmac-sha2","name":"Key"})";
};
template <>
struct Sample<SecretStorageDefaultKeyContent> {
  static constexpr std::string_view json = R"({"key":"k"})";
};
template <>
struct Sample<TombstoneContent> {
  static constexpr std::string_view json = R"({"body":"moved","replacement_room":"!n:x"})";
};

template <>
struct Sample<TimelineUpdate> {
  static constexpr std::string_view json =
      R"({"events":[{"content":{"body":"hi"},"event_id":"$1","origin_server_ts":1,"sender":"@a:x")"
      R"(,"type":"m.room.message"}],"limited":true,"prev_batch":"p"})";
};
template <>
struct Sample<UnreadNotificationCounts> {
  static constexpr std::string_view json =
      R"({"highlight_count":1,"notification_count":2})";
};
template <>
struct Sample<JoinedRoomUpdate> {
  static constexpr std::string_view json =
      R"({"summary":{"m.heroes":["@a:x"],"m.joined_member_count":2,"m.invited_member_count":0},"s)"
      R"(tate":{"events":[{"content":{"body":"hi"},"event_id":"$1","origin_server_ts":1,"sender":)"
      R"("@a:x","type":"m.room.message"}]},"timeline":{"events":[],"limited":false,"prev_batch":")"
      R"(p"},"ephemeral":{"events":[{"content":{"user_ids":[]},"type":"m.typing"}]},"account_data)"
      R"(":{"events":[{"content":{},"type":"m.tag"}]},"unread_notifications":{"highlight_count":0)"
      R"(,"notification_count":3}})";
};
template <>
struct Sample<InvitedRoomUpdate> {
  static constexpr std::string_view json =
      R"({"invite_state":{"events":[{"content":{"name":"N"},"sender":"@a:x","state_key":"","type")"
      R"(:"m.room.name"}]}})";
};
template <>
struct Sample<LeftRoomUpdate> {
  static constexpr std::string_view json =
      R"({"state":{"events":[]},"timeline":{"events":[{"content":{"body":"hi"},"event_id":"$1","o)"
      R"(rigin_server_ts":1,"sender":"@a:x","type":"m.room.message"}],"limited":false,"prev_batch)"
      R"(":"p"},"account_data":{"events":[]}})";
};
template <>
struct Sample<KnockRoomUpdate> {
  static constexpr std::string_view json =
      R"({"knock_state":{"events":[{"content":{"name":"N"},"sender":"@a:x","state_key":"","type":)"
      R"("m.room.name"}]}})";
};
template <>
struct Sample<RoomsUpdate> {
  static constexpr std::string_view json =
      R"({"join":{"!j:x":{"timeline":{"events":[{"content":{"body":"hi"},"event_id":"$1","origin_)"
      R"(server_ts":1,"sender":"@a:x","type":"m.room.message"}]}}},"invite":{"!i:x":{"invite_stat)"
      R"(e":{"events":[]}}},"leave":{"!l:x":{}},"knock":{"!k:x":{"knock_state":{"events":[{"conte)"
      R"(nt":{"name":"N"},"sender":"@a:x","state_key":"","type":"m.room.name"}]}}}})";
};
template <>
struct Sample<DeviceListsUpdate> {
  static constexpr std::string_view json =
      R"({"changed":["@a:x"],"left":["@b:x"]})";
};
template <>
struct Sample<SyncUpdate> {
  static constexpr std::string_view json =
      R"({"next_batch":"s1","rooms":{"join":{"!j:x":{}}},"presence":{"events":[{"content":{"prese)"
      R"(nce":"online"},"sender":"@a:x","type":"m.presence"}]},"account_data":{"events":[{"conten)"
      R"(t":{},"type":"m.direct"}]},"to_device":{"events":[{"content":{},"sender":"@a:x","type":")"
      R"(m.dummy"}]},"device_lists":{"changed":[],"left":["@b:x"]},"device_one_time_keys_count":{)"
      R"("signed_curve25519":50},"org.matrix.msc2732.device_unused_fallback_key_types":["signed_c)"
      R"(urve25519"],"device_unused_fallback_key_types":["signed_curve25519"]})";
};

template <class R>
class RecordRoundTripTest : public ::testing::Test {};

using RecordTypes = ::testing::Types<PushCondition, PushRule, PushRuleSet, LoginFlow, ProfileInformation, Contact,
                                     GetWellknownSupportResponse, PresenceContent,
                                     // Events, their contents and sync records.
                                     BasicEvent, BasicEventWithSender, ToDeviceEvent, StrippedStateEvent,
                                     MatrixEvent, ChildrenState, RoomSummary, CiphertextInfo,
                                     RoomEncryptedContent, RoomEncryptionContent, PassphraseInfo,
                                     SecretStorageKeyContent, SecretStorageDefaultKeyContent,
                                     TombstoneContent, TimelineUpdate, UnreadNotificationCounts,
                                     JoinedRoomUpdate, InvitedRoomUpdate, LeftRoomUpdate, KnockRoomUpdate,
                                     RoomsUpdate, DeviceListsUpdate, SyncUpdate>;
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
