// Every record with a field table, read from a full sample, written and read
// again. A record joins by a line in RecordTypes and a Sample beside it.

#include <gtest/gtest.h>

#include <concepts>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/device.hpp"
#include "matrix/api/generated/model/event_context.hpp"
#include "matrix/api/generated/model/filter.hpp"
#include "matrix/api/generated/model/get_auth_metadata_response.hpp"
#include "matrix/api/generated/model/get_presence_response.hpp"
#include "matrix/api/generated/model/get_relating_events_with_rel_type_response.hpp"
#include "matrix/api/generated/model/get_room_events_response.hpp"
#include "matrix/api/generated/model/get_room_id_by_alias_response.hpp"
#include "matrix/api/generated/model/get_versions_response.hpp"
#include "matrix/api/generated/model/get_wellknown_support_response.hpp"
#include "matrix/api/generated/model/login_flow.hpp"
#include "matrix/api/generated/model/login_response.hpp"
#include "matrix/api/generated/model/media_config.hpp"
#include "matrix/api/generated/model/open_id_credentials.hpp"
#include "matrix/api/generated/model/profile_information.hpp"
#include "matrix/api/generated/model/public_rooms.hpp"
#include "matrix/api/generated/model/push_rule_set.hpp"
#include "matrix/api/generated/model/refresh_response.hpp"
#include "matrix/api/generated/model/request_token_response.hpp"
#include "matrix/api/generated/model/space_hierarchy.hpp"
#include "matrix/api/generated/model/state_event.hpp"
#include "matrix/api/generated/model/tag.hpp"
#include "matrix/api/generated/model/third_party_identifier.hpp"
#include "matrix/api/generated/model/token_owner_info.hpp"
#include "matrix/api/generated/model/user_directory.hpp"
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
// Keys, backups, capabilities, discovery, pushers, dehydrated devices, authentication.
#include "matrix/api/generated/model/capabilities.hpp"
#include "matrix/api/generated/model/discovery_information.hpp"
#include "matrix/api/generated/model/pusher_id.hpp"
#include "matrix/api/generated/model/query_keys_response.hpp"
#include "matrix/api/generated/model/room_keys.hpp"
#include "matrix/api/model/auth/authentication_data.hpp"
#include "matrix/api/model/events/image_pack_content.hpp"
#include "matrix/msc_extensions/dehydrated_devices/dehydrated_device.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_auth_response.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_client_information.hpp"
#include "matrix/src/models/cached_presence.hpp"
#include "matrix/src/models/cached_profile_information.hpp"
#include "matrix/src/models/marked_unread.hpp"
#include "matrix/src/models/receipts.hpp"
#include "matrix/src/models/rtc_notification_content.hpp"

namespace matrix {
namespace {

using nlohmann::ordered_json;

// Every key of the record set, no nulls except where null is a value, keys
// in the order the record writes them (kept keys first).
template <class R>
struct Sample;

// Here null is a value of its own: it has to be written back as null, because leaving the key out
// would change the text.
template <>
struct Sample<PushCondition> {
  static constexpr std::string_view json =
      R"({"is":">=2","key":"content.x","kind":"event_property_is","pattern":"p*","value":null})";
};
// The actions mix a plain string with an object, so both shapes must survive in one list. The two
// flags hold opposite values, which would expose a mix-up between them.
template <>
struct Sample<PushRule> {
  static constexpr std::string_view json =
      R"({"actions":["notify",{"set_tweak":"sound","value":"default"}],)"
      R"("conditions":[{"key":"room_id","kind":"event_match","pattern":"!r:x"}],)"
      R"("default":true,"enabled":false,"pattern":"cake*","rule_id":".m.rule.x"})";
};
// The rules differ in which optional keys they carry. The underride rule has an empty conditions
// list that must stay [], while the room rule has no conditions key and must not gain one, so
// empty and absent have to remain distinct after reading.
template <>
struct Sample<PushRuleSet> {
  static constexpr std::string_view json =
      R"({"content":[{"actions":[],"default":false,"enabled":true,"pattern":"a","rule_id":"a"}],)"
      R"("override":[],"room":[{"actions":["dont_notify"],"default":false,"enabled":true,"rule_id":"!r:x"}],)"
      R"("sender":[],"underride":[{"actions":["notify"],"conditions":[],"default":true,"enabled":true,"rule_id":".u"}]})";
};
// identity_providers stands before get_login_token because the record writes it first; sorting
// this sample by key would break the text comparison.
template <>
struct Sample<LoginFlow> {
  static constexpr std::string_view json =
      R"({"identity_providers":[{"id":"oidc","name":"X"}],"get_login_token":true,"type":"m.login.sso"})";
};
// The io.x.status key leads because kept keys are written before the record's own. Its value is an
// object, so a kept key has to hold a whole JSON value and not just text.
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
// The first contact has a role alone and the second adds matrix_id, so the keys a contact lacks
// must stay out of the written text.
template <>
struct Sample<GetWellknownSupportResponse> {
  static constexpr std::string_view json =
      R"({"contacts":[{"role":"m.role.admin"},{"matrix_id":"@b:x","role":"m.role.security"}],)"
      R"("support_page":"https://x.org/help"})";
};
// currently_active is false on purpose: a writer that took false for unset would lose the key.
template <>
struct Sample<PresenceContent> {
  static constexpr std::string_view json =
      R"({"presence":"unavailable","last_active_ago":5,"status_msg":"away","currently_active":false})";
};

// Client API answers and the records sent with requests.
template <>
struct Sample<Device> {
  // The time is far above what 32 bits can hold, so a narrower field would change the number on
  // the way through.
  static constexpr std::string_view json =
      R"({"device_id":"D","display_name":"Laptop","last_seen_ip":"10.0.0.1","last_seen_ts":1700000000000})";
};
// Several literals break in the middle of a word, as in "origin_" followed by "server_ts".
// Adjacent literals are joined without a separator, so a space or line break added at such a seam
// would end up inside a key. The state event carries a state_key and the message does not, and
// neither may take on the other's shape.
template <>
struct Sample<EventContext> {
  static constexpr std::string_view json =
      R"({"end":"e","event":{"event_id":"$1","room_id":"!r:x","origin_server_ts":5,"sender":"@a:x",)"
      R"("type":"m.room.message","content":{"body":"hi"}},"events_after":[{"event_id":"$2","origin_)"
      R"(server_ts":6,"sender":"@b:x","type":"m.reaction","content":{}}],"events_before":[],"start")"
      R"(:"s","state":[{"event_id":"$m","origin_server_ts":1,"state_key":"@a:x","sender":"@a:x","ty)"
      R"(pe":"m.room.member","content":{"membership":"join"}}]})";
};
template <>
struct Sample<StateFilter> {
  static constexpr std::string_view json = R"({"limit":10,"types":["m.room.message"],"lazy_load_members":true})";
};
// Both nested filters set a single key, so the unset ones must not be written out as defaults.
template <>
struct Sample<RoomFilter> {
  static constexpr std::string_view json =
      R"({"include_leave":false,"state":{"lazy_load_members":true},"timeline":{"limit":10}})";
};
// An empty types list is not the same as none: in a Matrix filter the former matches no event type
// and the latter matches them all. The empty list must therefore be written back.
template <>
struct Sample<Filter> {
  static constexpr std::string_view json = R"({"room":{"state":{"types":[]}}})";
};
// The issuer ends in a slash and the endpoints do not, so the addresses have to come back exactly
// as read; normalising them in either direction would change the text.
template <>
struct Sample<GetAuthMetadataResponse> {
  static constexpr std::string_view json =
      R"({"account_management_actions_supported":["org.matrix.profile","org.matrix.device_delete"],)"
      R"("account_management_uri":"https://auth.x.org/account","authorization_endpoint":"https://auth.x.org/authorize",)"
      R"("code_challenge_methods_supported":["S256"],"device_authorization_endpoint":"https://auth.x.org/device",)"
      R"("grant_types_supported":["authorization_code"],"issuer":"https://auth.x.org/","prompt_values_supported":["create"],)"
      R"("registration_endpoint":"https://auth.x.org/register","response_modes_supported":["query","fragment"],)"
      R"("response_types_supported":["code"],"revocation_endpoint":"https://auth.x.org/revoke","token_endpoint":"https://auth.x.org/token"})";
};
// These are the four keys of PresenceContent in another order. The order belongs to the record
// that writes them, so the two samples cannot be shared.
template <>
struct Sample<GetPresenceResponse> {
  static constexpr std::string_view json =
      R"({"currently_active":true,"last_active_ago":10,"presence":"unavailable","status_msg":"away"})";
};
template <>
struct Sample<GetRelatingEventsWithRelTypeResponse> {
  static constexpr std::string_view json =
      R"({"chunk":[{"event_id":"$1","room_id":"!r:x","origin_server_ts":5,"sender":"@a:x","type":"m)"
      R"(.room.message","content":{"body":"hi"}}],"next_batch":"n","prev_batch":"p","recursion_dept)"
      R"(h":3})";
};
// The message in chunk has a room_id and the member event in state has none, so the record must
// not fill in the room for events that came without it.
template <>
struct Sample<GetRoomEventsResponse> {
  static constexpr std::string_view json =
      R"({"chunk":[{"event_id":"$1","room_id":"!r:x","origin_server_ts":5,"sender":"@a:x","type":"m)"
      R"(.room.message","content":{"body":"hi"}}],"end":"e","start":"s","state":[{"event_id":"$m",")"
      R"(origin_server_ts":1,"state_key":"@a:x","sender":"@a:x","type":"m.room.member","content":{")"
      R"(membership":"join"}}]})";
};
template <>
struct Sample<GetRoomIdByAliasResponse> {
  static constexpr std::string_view json = R"({"room_id":"!r:x","servers":["x.org","y.org"]})";
};
// A feature set to false must stay listed, since it is different text from a feature that is not
// mentioned.
template <>
struct Sample<GetVersionsResponse> {
  static constexpr std::string_view json =
      R"({"unstable_features":{"org.x.a":true,"org.x.b":false},"versions":["r0.6.1","v1.11"]})";
};
// Both base addresses end in a slash here, while the samples of HomeserverInformation and
// IdentityServerInformation have none. Together they require that the trailing slash is neither
// added nor removed.
template <>
struct Sample<LoginResponse> {
  static constexpr std::string_view json =
      R"({"access_token":"t","device_id":"D","expires_in_ms":60000,"home_server":"x.org","refresh_token":"r",)"
      R"("user_id":"@a:x.org","well_known":{"m.homeserver":{"base_url":"https://x.org/"},)"
      R"("m.identity_server":{"base_url":"https://id.x.org/"}}})";
};
// The dots are part of one flat key and do not stand for nested objects.
template <>
struct Sample<MediaConfig> {
  static constexpr std::string_view json = R"({"m.upload.size":50000000})";
};
template <>
struct Sample<OpenIdCredentials> {
  static constexpr std::string_view json =
      R"({"access_token":"t","expires_in":3600,"matrix_server_name":"x.org","token_type":"Bearer"})";
};
template <>
struct Sample<PublicRoomQueryFilter> {
  static constexpr std::string_view json = R"({"generic_search_term":"cake"})";
};
// guest_can_join is true and world_readable is false, so a table entry bound to the wrong flag
// would show in the text.
template <>
struct Sample<PublishedRoomsChunk> {
  static constexpr std::string_view json =
      R"({"avatar_url":"mxc://x.org/a","canonical_alias":"#a:x.org","guest_can_join":true,"join_rule":"public",)"
      R"("name":"A","num_joined_members":2,"room_id":"!r:x.org","room_type":"m.space","topic":"T","world_readable":false})";
};
// The room in chunk has four keys, and the optional ones it lacks, such as name and topic, must
// stay absent and not turn into null.
template <>
struct Sample<QueryPublicRoomsResponse> {
  static constexpr std::string_view json =
      R"({"chunk":[{"guest_can_join":false,"num_joined_members":1,"room_id":"!r:x","world_readable":true}],)"
      R"("next_batch":"n","prev_batch":"p","total_room_count_estimate":7})";
};
template <>
struct Sample<RefreshResponse> {
  static constexpr std::string_view json = R"({"access_token":"t","expires_in_ms":60000,"refresh_token":"r"})";
};
template <>
struct Sample<RequestTokenResponse> {
  static constexpr std::string_view json = R"({"sid":"123abc","submit_url":"https://x.org/submit"})";
};
// The text opens with the ten keys of PublishedRoomsChunk in the same order and then adds four
// more, so allowed_room_ids comes late although it would sort first. Keys added to the shared part
// have to go into both samples, as the key check looks at each record by itself.
template <>
struct Sample<SpaceRoomsChunk2> {
  static constexpr std::string_view json =
      R"({"avatar_url":"mxc://x.org/a","canonical_alias":"#a:x.org","guest_can_join":true,"join_rul)"
      R"(e":"restricted","name":"A","num_joined_members":2,"room_id":"!r:x.org","room_type":"m.spac)"
      R"(e","topic":"T","world_readable":false,"allowed_room_ids":["!p:x.org"],"encryption":"m.mego)"
      R"(lm.v1.aes-sha2","room_version":"11","children_state":[{"origin_server_ts":5,"state_key":"!)"
      R"(c:x","sender":"@a:x","type":"m.space.child","content":{"via":["x.org"]}}]})";
};
// The empty children_state must be written as [], even though the room's other list,
// allowed_room_ids, is absent and stays so.
template <>
struct Sample<GetSpaceHierarchyResponse> {
  static constexpr std::string_view json =
      R"({"next_batch":"n","rooms":[{"guest_can_join":false,"num_joined_members":1,"room_id":"!r:x","world_readable":true,)"
      R"("children_state":[]}]})";
};
// Here content comes before type, the reverse of the order in BasicEvent.
template <>
struct Sample<StateEvent> {
  static constexpr std::string_view json =
      R"({"content":{"algorithm":"m.megolm.v1.aes-sha2"},"type":"m.room.encryption"})";
};
// The order is a fraction, so it has to be held as a floating-point number; an integer field would
// turn 0.5 into 0. The io.x.colour key is a kept one and therefore leads.
template <>
struct Sample<Tag> {
  static constexpr std::string_view json = R"({"io.x.colour":"red","order":0.5})";
};
// The two times differ, 1 and 2, so that swapping them would be noticed. The address starts with a
// plus sign, which a numeric field would lose.
template <>
struct Sample<ThirdPartyIdentifier> {
  static constexpr std::string_view json =
      R"({"added_at":1,"address":"+441234","medium":"msisdn","validated_at":2})";
};
template <>
struct Sample<TokenOwnerInfo> {
  static constexpr std::string_view json = R"({"device_id":"D","is_guest":false,"user_id":"@a:x"})";
};
// The key is display_name with an underscore, unlike displayname in ProfileInformation, so the two
// field tables are not interchangeable.
template <>
struct Sample<Profile> {
  static constexpr std::string_view json =
      R"({"avatar_url":"mxc://x.org/a","display_name":"A","user_id":"@a:x"})";
};
template <>
struct Sample<SearchUserDirectoryResponse> {
  static constexpr std::string_view json = R"({"limited":true,"results":[{"user_id":"@a:x"}]})";
};

// Records of events have no equality of their own: they compare by what they
// write.
// Keys, backups, capabilities, discovery, pushers, dehydrated devices, authentication.
// Key records keep their source object, so their samples are in key order.
template <>
struct Sample<HomeserverInformation> {
  static constexpr std::string_view json = R"({"base_url":"https://matrix.x.org"})";
};
template <>
struct Sample<IdentityServerInformation> {
  static constexpr std::string_view json = R"({"base_url":"https://id.x.org"})";
};
// The unrecognised io.x.e2ee object sits beside the server entries and must come back along with
// them.
template <>
struct Sample<DiscoveryInformation> {
  static constexpr std::string_view json =
      R"({"io.x.e2ee":{"default":false},"m.homeserver":{"base_url":"https://matrix.x.org"},)"
      R"("m.identity_server":{"base_url":"https://id.x.org"}})";
};
template <>
struct Sample<BooleanCapability> {
  static constexpr std::string_view json = R"({"enabled":true})";
};
// Room versions are text even when they look like numbers: "10" and "org.x.1" share one map, and
// the default must be written with its quotes.
template <>
struct Sample<RoomVersionsCapability> {
  static constexpr std::string_view json =
      R"({"available":{"10":"stable","org.x.1":"unstable"},"default":"10"})";
};
template <>
struct Sample<ProfileFieldsCapability> {
  static constexpr std::string_view json =
      R"({"allowed":["displayname"],"disallowed":["m.tz"],"enabled":true})";
};
// One flag is true and the other false, so both have to be written whatever their value. In the
// Capabilities sample the same record has lock alone, and suspend must not appear there.
template <>
struct Sample<AccountModerationCapability> {
  static constexpr std::string_view json = R"({"lock":true,"suspend":false})";
};
// org.x.custom would sort after the m. keys, yet it comes first because kept keys are written
// ahead of known ones. Some capabilities are disabled, and those must still be written as
// {"enabled":false}, since dropping the entry would say nothing at all about them.
template <>
struct Sample<Capabilities> {
  static constexpr std::string_view json =
      R"({"org.x.custom":{"a":[1]},"m.3pid_changes":{"enabled":false},"m.account_moderation":{"lock":true},)"
      R"("m.change_password":{"enabled":true},"m.forget_forced_upon_leave":{"enabled":false},)"
      R"("m.get_login_token":{"enabled":true},"m.profile_fields":{"enabled":true},)"
      R"("m.room_versions":{"available":{"10":"stable"},"default":"10"},)"
      R"("m.set_avatar_url":{"enabled":true},"m.set_displayname":{"enabled":false}})";
};
template <>
struct Sample<PusherId> {
  static constexpr std::string_view json = R"({"app_id":"a","pushkey":"k"})";
};
// zeta before alpha shows that kept keys hold their source order and are not sorted; both then
// precede the known format and url.
template <>
struct Sample<PusherData> {
  static constexpr std::string_view json =
      R"({"zeta":1,"alpha":[true],"format":"event_id_only","url":"https://push.x.org/notify"})";
};
// app_id and pushkey, the pair that makes up PusherId, come first, ahead of app_display_name,
// which would otherwise sort before them.
template <>
struct Sample<Pusher> {
  static constexpr std::string_view json =
      R"({"app_id":"a","pushkey":"k","app_display_name":"App","data":{"url":"https://push.x.org/notify"},)"
      R"("device_display_name":"Phone","kind":"http","lang":"en","profile_tag":"t"})";
};
template <>
struct Sample<KeyBackupData> {
  static constexpr std::string_view json =
      R"({"first_message_index":1,"forwarded_count":2,"is_verified":true,"session_data":{"mac":"m"}})";
};
// Zero, false and an empty object appear together here. Each is a real value and has to be
// written, so the writer may not leave out fields that equal their defaults.
template <>
struct Sample<RoomKeyBackup> {
  static constexpr std::string_view json =
      R"({"sessions":{"s1":{"first_message_index":1,"forwarded_count":0,"is_verified":false,"session_data":{}}}})";
};
// The outer map is keyed by room and the inner one by session, each wrapped in an object of its
// own. Losing either wrapper, rooms or sessions, would change the nesting.
template <>
struct Sample<RoomKeys> {
  static constexpr std::string_view json =
      R"({"rooms":{"!r:x":{"sessions":{"s1":{"first_message_index":1,"forwarded_count":0,)"
      R"("is_verified":false,"session_data":{}}}}}})";
};
// count is a number while version is text that happens to hold a digit, so the two need different
// field types.
template <>
struct Sample<GetRoomKeysVersionCurrentResponse> {
  static constexpr std::string_view json =
      R"({"algorithm":"m.megolm_backup.v1.curve25519-aes-sha2","auth_data":{"public_key":"pk"},)"
      R"("count":4,"etag":"e","version":"1"})";
};
template <>
struct Sample<RoomKeysUpdateResponse> {
  static constexpr std::string_view json = R"({"count":4,"etag":"e"})";
};
// signatures is nested twice, first by user and then by key name, and the inner names match those
// under keys.
template <>
struct Sample<MatrixSignableKey> {
  static constexpr std::string_view json =
      R"({"keys":{"ed25519:A":"k"},"signatures":{"@a:x":{"ed25519:A":"s"}},"unsigned":{"n":1},"user_id":"@a:x"})";
};
template <>
struct Sample<MatrixDeviceKeys> {
  static constexpr std::string_view json =
      R"({"algorithms":["m.olm.v1.curve25519-aes-sha2"],"device_id":"A","keys":{"ed25519:A":"k"},)"
      R"("signatures":{"@a:x":{"ed25519:A":"s"}},"unsigned":{"device_display_name":"P"},"user_id":"@a:x"})";
};
// Empty signatures and unsigned objects must be written as {}. The keys inside the
// QueryKeysResponse sample have no unsigned at all, so the record has to remember whether it was
// present.
template <>
struct Sample<MatrixCrossSigningKey> {
  static constexpr std::string_view json =
      R"({"keys":{"ed25519:M":"M"},"signatures":{},"unsigned":{},"usage":["master"],"user_id":"@a:x"})";
};
// device_keys is nested by user and then by device, while the three cross-signing maps are nested
// by user alone. Each of those maps has its own key letter and usage, M, S and U, so a table entry
// that reads the wrong map would be caught.
template <>
struct Sample<QueryKeysResponse> {
  static constexpr std::string_view json =
      R"({"device_keys":{"@a:x":{"A":{"algorithms":[],"device_id":"A","keys":{},"signatures":{},"user_id":"@a:x"}}},)"
      R"("failures":{"x.org":{"errcode":"M_UNKNOWN"}},)"
      R"("master_keys":{"@a:x":{"keys":{"ed25519:M":"M"},"signatures":{},"usage":["master"],"user_id":"@a:x"}},)"
      R"("self_signing_keys":{"@a:x":{"keys":{"ed25519:S":"S"},"signatures":{},"usage":["self_signing"],"user_id":"@a:x"}},)"
      R"("user_signing_keys":{"@a:x":{"keys":{"ed25519:U":"U"},"signatures":{},"usage":["user_signing"],"user_id":"@a:x"}}})";
};
// The claimed keys lie three maps deep: user, device, then a name that joins the algorithm and the
// key's id with a colon. That name has to stay one string.
template <>
struct Sample<ClaimKeysResponse> {
  static constexpr std::string_view json =
      R"({"failures":{"x.org":{"errcode":"M_UNKNOWN"}},)"
      R"("one_time_keys":{"@a:x":{"A":{"signed_curve25519:AAAA":{"key":"k"}}}}})";
};
// device_id is written before device_data, although the alphabet puts them the other way round.
template <>
struct Sample<DehydratedDevice> {
  static constexpr std::string_view json = R"({"device_id":"D","device_data":{"algorithm":"a"}})";
};
template <>
struct Sample<DehydratedDeviceEvents> {
  static constexpr std::string_view json =
      R"({"next_batch":"n","events":[{"sender":"@b:x","type":"m.room.encrypted","content":{"algorit)"
      R"(hm":"a"}}]})";
};
template <>
struct Sample<ThreepidCreds> {
  static constexpr std::string_view json = R"({"sid":"s","client_secret":"c"})";
};
template <>
struct Sample<AuthenticationData> {
  static constexpr std::string_view json = R"({"type":"m.login.dummy","session":"s"})";
};

// org.other is not a usage the Matrix image pack format defines, yet it must come back beside
// "sticker", so the list cannot be narrowed to recognised values. The org.x key is likewise kept,
// and written first.
template <>
struct Sample<ImagePackImageContent> {
  static constexpr std::string_view json =
      R"({"org.x":1,"url":"mxc://s/a","body":"A","info":{"w":1},"usage":["sticker","org.other"]})";
};
template <>
struct Sample<ImagePackPackContent> {
  static constexpr std::string_view json =
      R"({"y":0,"display_name":"P","avatar_url":"mxc://s/p","usage":["emoticon"],"attribution":"me"})";
};
// The images are listed with b before a to show that their source order is kept on writing.
// Reading the same text as sorted JSON yields a first, which is why such records cannot be
// compared by their text alone.
template <>
struct Sample<ImagePackContent> {
  static constexpr std::string_view json =
      R"({"z":1,"images":{"b":{"url":"mxc://s/b"},"a":{"url":"mxc://s/a","body":"A"}},"pack":{"display_name":"P"}})";
};

// OIDC provider records.
template <>
struct Sample<OidcClientInformation> {
  static constexpr std::string_view json =
      R"({"client_name":"App","client_uri":"https://app.example","logo_uri":"https://cdn.app.example/l.png",)"
      R"("tos_uri":"https://app.example/tos","policy_uri":"https://app.example/policy"})";
};
// The five keys of OidcClientInformation come first in the same order, followed by the two that
// belong to a registered client.
template <>
struct Sample<OidcClientData> {
  static constexpr std::string_view json =
      R"({"client_name":"App","client_uri":"https://app.example","logo_uri":"https://app.example/l.png",)"
      R"("tos_uri":"https://app.example/tos","policy_uri":"https://app.example/p","client_id":"c1",)"
      R"("client_id_issued_at":1700000000})";
};
// OAuth counts expires_in in seconds, so 300 is five minutes; LoginResponse has expires_in_ms
// instead, and the two must not be copied into each other unconverted.
template <>
struct Sample<OidcAuthResponse> {
  static constexpr std::string_view json =
      R"({"access_token":"a","refresh_token":"r","expires_in":300,"token_type":"Bearer","scope":"openid"})";
};
template <>
struct Sample<OidcErrorResponse> {
  static constexpr std::string_view json = R"({"error":"invalid_grant","error_description":"gone"})";
};

// Records the client keeps in its store.
template <>
struct Sample<CachedPresence> {
  // The stored record holds a point in time, last_active_timestamp, where PresenceContent holds an
  // age, last_active_ago. An age would go stale once stored.
  static constexpr std::string_view json =
      R"({"presence":"online","last_active_timestamp":1700000000123,"status_msg":"hi",)"
      R"("currently_active":true,"user_id":"@a:x"})";
};
// This is the ProfileInformation text with outdated and updated added at the end. They have to be
// known fields here: if they were treated as kept keys they would be written at the front, beside
// io.x.status.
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
// latest repeats the private entry, whose ts of 3 is above the public one's 2. The values agree
// with each other, so the sample describes a state that can occur.
template <>
struct Sample<LatestReceiptStateForTimeline> {
  static constexpr std::string_view json =
      R"({"private":{"e":"$p","ts":3},"public":{"e":"$q","ts":2},"latest":{"e":"$p","ts":3},)"
      R"("others":{"@b:x":{"e":"$o","ts":1}}})";
};
// The three parts are filled differently: global has no latest, main has only others, and thread
// is a map keyed by the thread's root event. The others object is written even when it is empty.
template <>
struct Sample<LatestReceiptState> {
  static constexpr std::string_view json =
      R"({"global":{"public":{"e":"$q","ts":2},"others":{}},"main":{"others":{"@b:x":{"e":"$o","ts":1}}},)"
      R"("thread":{"$root":{"latest":{"e":"$t","ts":4},"others":{}}}})";
};

// Events, their contents and sync records.
template <>
struct Sample<BasicEvent> {
  static constexpr std::string_view json = R"({"type":"m.tag","content":{"tags":{"u.x":{}}}})";
};
// The null sits inside the event's content, in an object within a list, and must survive. Leaving
// out unset fields applies to the record's own keys and may not reach into the content.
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
// The last four keys stand in the order of the StrippedStateEvent sample, which itself ends like
// BasicEventWithSender and BasicEvent. Changing the order in one of these records therefore calls
// for a look at the others. The prev_content object belongs inside unsigned and must not move to
// the top level.
template <>
struct Sample<MatrixEvent> {
  static constexpr std::string_view json =
      R"({"event_id":"$e","room_id":"!r:x","origin_server_ts":1700000000123,)"
      R"("unsigned":{"age":5,"prev_content":{"membership":"invite"}},"redacts":"$r",)"
      R"("state_key":"@a:x","sender":"@a:x","type":"m.room.member","content":{"membership":"join"}})";
};
// The time is -1, so the field has to be signed and a negative value must be written back
// unchanged.
template <>
struct Sample<ChildrenState> {
  static constexpr std::string_view json =
      R"({"origin_server_ts":-1,"state_key":"!c:x","sender":"@a:x","type":"m.space.child",)"
      R"("content":{"via":["x"]}})";
};
// An invited count of 0 is still written, and it follows the joined count although it would sort
// before it.
template <>
struct Sample<RoomSummary> {
  static constexpr std::string_view json =
      R"({"m.heroes":["@a:x","@b:x"],"m.joined_member_count":2,"m.invited_member_count":0})";
};
template <>
struct Sample<CiphertextInfo> {
  static constexpr std::string_view json = R"({"body":"b","type":1})";
};
// ciphertext has the shape used with Olm, an object with an entry per recipient key. One entry has
// type 0, which must be written and not taken for a missing number.
template <>
struct Sample<RoomEncryptedContent> {
  static constexpr std::string_view json =
      R"({"algorithm":"m.olm.v1.curve25519-aes-sha2","sender_key":"k","device_id":"D",)"
      R"("session_id":"s","ciphertext":{"a":{"body":"b","type":0},"c":{"body":"d","type":1}}})";
};
// The period is one week in milliseconds: 7 * 24 * 60 * 60 * 1000 = 604800000.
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
// There are two algorithm keys, one inside passphrase for deriving the key and one outside for the
// storage itself. Their values differ, so reading one for the other would show.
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

// The event's keys stand in a different order than in the MatrixEvent sample, with content first.
// Since the text must match, a sync record has to give its events back in the order they arrived
// in.
template <>
struct Sample<TimelineUpdate> {
  static constexpr std::string_view json =
      R"({"events":[{"content":{"body":"hi"},"event_id":"$1","origin_server_ts":1,"sender":"@a:x")"
      R"(,"type":"m.room.message"}],"limited":true,"prev_batch":"p"})";
};
// The counts differ, so swapping the two fields would be noticed.
template <>
struct Sample<UnreadNotificationCounts> {
  static constexpr std::string_view json =
      R"({"highlight_count":1,"notification_count":2})";
};
// The sections carry different kinds of event: those in state have an id, time and sender, while
// ephemeral and account_data entries have just content and type. The timeline is empty but still
// writes limited and prev_batch, so an empty event list may not suppress the section.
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
// Invite state holds stripped events, which have neither event_id nor origin_server_ts, so reading
// them must not require those keys.
template <>
struct Sample<InvitedRoomUpdate> {
  static constexpr std::string_view json =
      R"({"invite_state":{"events":[{"content":{"name":"N"},"sender":"@a:x","state_key":"","type")"
      R"(:"m.room.name"}]}})";
};
// state and account_data contain nothing but an empty event list, and both must be written back as
// {"events":[]} and not left out.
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
// The left room is an empty object. It must stay in the map, as the room's id alone carries the
// news, and it must not gain empty sections when written.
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
// The unused fallback key types occur under the prefixed and the plain name, and both are written
// back, the prefixed one first. The empty changed list is kept beside a filled left list.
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
template <>
struct Sample<MarkedUnread> {
  static constexpr std::string_view json = R"({"unread":true})";
};
// sender_ts needs more than 32 bits, like the other times in milliseconds, whereas lifetime is a
// short span.
template <>
struct Sample<RtcNotificationContent> {
  static constexpr std::string_view json =
      R"({"sender_ts":1700000000123,"lifetime":45000,"notification_type":"notification"})";
};

// Records that compare by identity are compared by what they write, as values
// (an image pack read from sorted JSON has its images in another order).
template <class R>
void expectSameRecord(const R& actual, const R& expected) {
  // The choice is made at compile time, so the == in this branch is never compiled for a record
  // that has none.
  if constexpr (std::equality_comparable<R>) {
    EXPECT_EQ(actual, expected);
  } else {
    // nlohmann::json sorts object keys, so two records that differ just in key order compare equal
    // here; the order within lists still counts.
    EXPECT_EQ(record::write<nlohmann::json>(actual), record::write<nlohmann::json>(expected));
  }
}

// The fixture holds nothing and serves to carry the record type, so that both tests below run once
// for each entry of RecordTypes.
template <class R>
class RecordRoundTripTest : public ::testing::Test {};

using RecordTypes = ::testing::Types<PushCondition, PushRule, PushRuleSet, LoginFlow, ProfileInformation, Contact,
                                     GetWellknownSupportResponse, PresenceContent,
                                     // Client API answers and the records sent with requests.
                                     Device, EventContext, StateFilter, RoomFilter, Filter, GetAuthMetadataResponse,
                                     GetPresenceResponse, GetRelatingEventsWithRelTypeResponse, GetRoomEventsResponse,
                                     GetRoomIdByAliasResponse, GetVersionsResponse, LoginResponse, MediaConfig,
                                     OpenIdCredentials, PublicRoomQueryFilter, PublishedRoomsChunk,
                                     QueryPublicRoomsResponse, RefreshResponse, RequestTokenResponse, SpaceRoomsChunk2,
                                     GetSpaceHierarchyResponse, StateEvent, Tag, ThirdPartyIdentifier, TokenOwnerInfo,
                                     Profile, SearchUserDirectoryResponse,
                                     // Keys, backups, capabilities, discovery, pushers, ...
                                     HomeserverInformation, IdentityServerInformation,
                                     DiscoveryInformation, BooleanCapability,
                                     RoomVersionsCapability, ProfileFieldsCapability,
                                     AccountModerationCapability, Capabilities, PusherId,
                                     PusherData, Pusher, KeyBackupData, RoomKeyBackup, RoomKeys,
                                     GetRoomKeysVersionCurrentResponse, RoomKeysUpdateResponse,
                                     MatrixSignableKey, MatrixDeviceKeys, MatrixCrossSigningKey,
                                     QueryKeysResponse, ClaimKeysResponse, DehydratedDevice,
                                     DehydratedDeviceEvents, ThreepidCreds, AuthenticationData,
                                     ImagePackImageContent, ImagePackPackContent,
                                     ImagePackContent,
                                     // OIDC provider records.
                                     OidcClientInformation, OidcClientData, OidcAuthResponse,
                                     OidcErrorResponse,
                                     // Records the client keeps in its store.
                                     CachedPresence,
                                     CachedProfileInformation, LatestReceiptStateData,
                                     LatestReceiptStateForTimeline, LatestReceiptState,
                                     // Events, their contents and sync records.
                                     BasicEvent, BasicEventWithSender, ToDeviceEvent, StrippedStateEvent,
                                     MatrixEvent, ChildrenState, RoomSummary, CiphertextInfo,
                                     RoomEncryptedContent, RoomEncryptionContent, PassphraseInfo,
                                     SecretStorageKeyContent, SecretStorageDefaultKeyContent,
                                     TombstoneContent, TimelineUpdate, UnreadNotificationCounts,
                                     JoinedRoomUpdate, InvitedRoomUpdate, LeftRoomUpdate, KnockRoomUpdate,
                                     RoomsUpdate, DeviceListsUpdate, SyncUpdate,
                                     MarkedUnread, RtcNotificationContent>;
// The general Sample template is declared but not defined, so a type listed without its sample
// does not compile. The reverse goes unnoticed: a sample whose type is not in the list is never
// run.
TYPED_TEST_SUITE(RecordRoundTripTest, RecordTypes);

TYPED_TEST(RecordRoundTripTest, ReadWriteReadGivesTheSameRecordAndTheSameText) {
  using R = TypeParam;
  // Parsing into ordered_json keeps the sample's own key order, which the text comparison below
  // relies on.
  const auto sample = ordered_json::parse(Sample<R>::json);
  const R first = record::read<R>(sample);
  const auto written = record::write(first);
  // Comparing text covers what a comparison by value can miss, such as the order of keys and
  // whether a number is written as 1 or 1.0.
  EXPECT_EQ(written.dump(), sample.dump()) << "the sample is full and in written order";
  // Reading the record's own output closes the circle and must lead back to an equal record.
  expectSameRecord(record::read<R>(written), first);
  // Sorted JSON reads the same record.
  expectSameRecord(record::read<R>(nlohmann::json::parse(Sample<R>::json)), first);
  // A field missing from the sample would be neither read nor written, and the text would still
  // match. Walking the field table catches this, so a new field makes the test fail until the
  // sample has it.
  for (const auto key : record::knownKeys<R>()) {
    EXPECT_TRUE(written.contains(key)) << "the sample lacks \"" << key << "\"";
  }
}

TYPED_TEST(RecordRoundTripTest, UnknownKeysSurviveWhereKeptAndNeverFailTheRead) {
  using R = TypeParam;
  auto sample = ordered_json::parse(Sample<R>::json);
  // "z" is put before "a" and a null is nested inside, so the value tests that a kept key is
  // carried over whole. The name must not be a known key of a listed record.
  const ordered_json unknown = {{"z", 1}, {"a", {{"n", nullptr}}}};
  sample["org.example.unknown"] = unknown;
  const auto written = record::write(record::read<R>(sample));
  if constexpr (record::keepsOtherKeys<R>()) {
    // ASSERT ends the test if the key is missing; this matters because operator[] on a const JSON
    // object has undefined behaviour for an absent key.
    ASSERT_TRUE(written.contains("org.example.unknown"));
    // As a value: some records keep their other keys sorted.
    EXPECT_EQ(nlohmann::json(written["org.example.unknown"]), nlohmann::json(unknown));
  } else {
    // For these records the extra key must vanish without a trace, and getting this far already
    // shows that it did not make the read throw.
    EXPECT_FALSE(written.contains("org.example.unknown"));
  }
}

}  // namespace
}  // namespace matrix
