/*
 * Checks how directory, space, presence, alias, profile, user search and tag records are read from
 * JSON, written back and compared. Most room cases start from one minimal valid room and change it
 * through two small helpers, so a failure points at the changed key. Reads are expected to throw
 * on wrong types, while writes are compared as compact text, which makes key order part of the
 * expectation. Equality is tested separately, because some records ignore part of their content
 * and room records also compare their type.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "matrix/api/generated/model/get_presence_response.hpp"
#include "matrix/api/generated/model/get_room_id_by_alias_response.hpp"
#include "matrix/api/generated/model/profile_information.hpp"
#include "matrix/api/generated/model/public_rooms.hpp"
#include "matrix/api/generated/model/space_hierarchy.hpp"
#include "matrix/api/generated/model/tag.hpp"
#include "matrix/api/generated/model/user_directory.hpp"
#include "matrix/api/generated/model/visibility.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

using nlohmann::json;

// Holds just the four keys a published room must have. The cases below rely on that: removing
// room_id, guest_can_join or world_readable has to make the read fail.
const json kRoom = {{"guest_can_join", false},
                    {"num_joined_members", 2},
                    {"room_id", "!r:x"},
                    {"world_readable", true}};

// Takes base by value, so the shared constants stay unchanged. Keys already present are
// overwritten and new ones added; a null value is stored as null and does not remove the key.
json with(json base, const json& changes) {
  base.update(changes);
  return base;
}

// Gives a truly missing key, as opposed to the null that with() can store. Erasing a key that is
// not there changes nothing.
json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(DirectoryRecordsTest, VisibilityWireStrings) {
  EXPECT_EQ(wire(Visibility::private_), "private");
  EXPECT_EQ(wire(Visibility::public_), "public");
  // The printed name drops the trailing underscore that the enumerators carry because private and
  // public are C++ keywords.
  EXPECT_EQ(toString(Visibility::public_), "Visibility.public");
  EXPECT_EQ(fromWire<Visibility>("private"), Visibility::private_);
  // Matching is case-sensitive, and an unknown text gives nullopt, not an exception.
  EXPECT_EQ(fromWire<Visibility>("Public"), std::nullopt);
  EXPECT_EQ(fromWire<Visibility>(""), std::nullopt);
}

TEST(DirectoryRecordsTest, PublishedRoomsAreReadStrictly) {
  struct Case {
    std::string name;
    json source;
    bool fits;
  };
  // Nothing is converted on the way in: 2.0 fails as a member count although it equals 2, and 0
  // does not pass for false. Null is accepted for optional keys only.
  const std::vector<Case> cases = {
      {"only the required keys", kRoom, true},
      {"optional keys null", with(kRoom, {{"name", nullptr}, {"avatar_url", nullptr}, {"topic", nullptr}}), true},
      {"every key", with(kRoom, {{"avatar_url", "mxc://x/a"}, {"canonical_alias", "#a:x"}, {"join_rule", "public"},
                                 {"name", "A"}, {"room_type", "m.space"}, {"topic", "T"}}), true},
      {"no room id", without(kRoom, "room_id"), false},
      {"no guest flag", without(kRoom, "guest_can_join"), false},
      {"no world-readable flag", without(kRoom, "world_readable"), false},
      {"a null member count", with(kRoom, {{"num_joined_members", nullptr}}), false},
      {"a member count that is a real number", with(kRoom, {{"num_joined_members", 2.0}}), false},
      {"a member count as text", with(kRoom, {{"num_joined_members", "2"}}), false},
      {"a flag as a number", with(kRoom, {{"guest_can_join", 0}}), false},
      {"a name that is no text", with(kRoom, {{"name", 5}}), false},
      {"an avatar that is no text", with(kRoom, {{"avatar_url", json::object()}}), false},
      {"not an object", json::array({kRoom}), false},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, which would otherwise show only the shared line in
    // the loop.
    SCOPED_TRACE(c.name);
    if (c.fits) {
      EXPECT_NO_THROW(record::read<PublishedRoomsChunk>(c.source));
    } else {
      EXPECT_THROW(record::read<PublishedRoomsChunk>(c.source), TypeError);
    }
  }
  // The avatar is text, so it passes the type check, but %zz is no valid percent escape. It
  // therefore fails in URI parsing, with a different exception than the type errors above.
  EXPECT_THROW(record::read<PublishedRoomsChunk>(with(kRoom, {{"avatar_url", "mxc://x/%zz"}})), UriFormatException);
}

TEST(DirectoryRecordsTest, RecordsWriteTheirKeysInTableOrderAndLeaveOutAbsentOnes) {
  // The null join_rule is read as absent and so must not show up in the text below.
  auto room = record::read<PublishedRoomsChunk>(
      with(kRoom, {{"topic", "T"}, {"avatar_url", "mxc://x/a"}, {"join_rule", nullptr}}));
  EXPECT_EQ(record::write(room).dump(),
            R"({"avatar_url":"mxc://x/a","guest_can_join":false,"num_joined_members":2,"room_id":"!r:x",)"
            R"("topic":"T","world_readable":true})");

  QueryPublicRoomsResponse page;
  page.chunk = {room};
  page.totalRoomCountEstimate = 1;
  page.prevBatch = "p";
  EXPECT_EQ(record::write(page).dump(),
            "{\"chunk\":[" + record::write(room).dump() + R"(],"prev_batch":"p","total_room_count_estimate":1})");
  // Goes through text and back, so the page has to survive serialization and not just a copy in
  // memory.
  EXPECT_EQ(record::read<QueryPublicRoomsResponse>(json::parse(record::write(page).dump())), page);

  const json child = {{"type", "m.space.child"}, {"content", json::object()}, {"sender", "@a:x"},
                      {"state_key", "!c:x"},      {"origin_server_ts", 5}};
  // Reads a room with two extra keys that have values, and a null encryption that must vanish when
  // written.
  const auto space = record::read<SpaceRoomsChunk2>(
      with(kRoom, {{"children_state", {child}}, {"room_version", "11"}, {"encryption", nullptr}}));
  // Usable wherever a directory room is: its own keys follow the room's.
  const PublishedRoomsChunk& asRoom = space;
  // Called through a reference to the base type, yet the result must include the keys of the
  // derived record, so write() has to dispatch on the actual object.
  const auto written = asRoom.write();
  std::vector<std::string> keys;
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  // The first four are the room's own keys; room_version and children_state follow, in an order
  // that is not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"guest_can_join", "num_joined_members", "room_id", "world_readable",
                                            "room_version", "children_state"}));
  // Converting to json, whose objects sort their keys, leaves the child's key order out of this
  // comparison.
  EXPECT_EQ(json(written["children_state"]), json::array({child}));

  // Equal only as records of one type.
  PublishedRoomsChunk plain = space;
  // The copy above keeps only the base part, so plain has lost the version and the children and
  // equals a fresh read of the minimal room.
  EXPECT_EQ(plain, record::read<PublishedRoomsChunk>(kRoom));
  // asRoom still refers to the full space record. Both directions are tried, because the type
  // check must hold whichever side the comparison is called on.
  EXPECT_NE(asRoom, plain);
  EXPECT_NE(plain, asRoom);
  auto otherChildren = space;
  otherChildren.childrenState.clear();
  EXPECT_NE(otherChildren, space);

  GetSpaceHierarchyResponse hierarchy;
  hierarchy.rooms = {space};
  hierarchy.nextBatch = "n";
  EXPECT_TRUE(record::write(hierarchy).dump().starts_with(R"({"next_batch":"n","rooms":[)"));
  EXPECT_EQ(record::read<GetSpaceHierarchyResponse>(json::parse(record::write(hierarchy).dump())), hierarchy);

  // A bad child fails the whole page.
  EXPECT_THROW(record::read<SpaceRoomsChunk2>(with(kRoom, {{"children_state", {without(child, "origin_server_ts")}}})),
               TypeError);
  // children_state is required here: null is an error, not an empty list.
  EXPECT_THROW(record::read<SpaceRoomsChunk2>(with(kRoom, {{"children_state", nullptr}})), TypeError);

  // Sets an empty status text next to an absent first field: the empty text is written, the absent
  // field is not.
  const GetPresenceResponse presence{std::nullopt, 10, PresenceType::online, ""};
  EXPECT_EQ(record::write(presence).dump(), R"({"last_active_ago":10,"presence":"online","status_msg":""})");
  EXPECT_EQ(record::read<GetPresenceResponse>(json::parse(record::write(presence).dump())), presence);

  // An empty list is still a value, so servers is written as []. The extra parentheses keep the
  // commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(record::write((GetRoomIdByAliasResponse{std::nullopt, std::vector<std::string>{}})).dump(), R"({"servers":[]})");
  // One element that is not text fails the whole list; the valid a.org is not salvaged.
  EXPECT_THROW(record::read<GetRoomIdByAliasResponse>(json{{"servers", {"a.org", 1}}}), TypeError);
  EXPECT_THROW(record::read<GetRoomIdByAliasResponse>(json{{"room_id", 1}}), TypeError);
}

TEST(DirectoryRecordsTest, UserDirectoryRecordsCompareByValue) {
  const json found = {{"user_id", "@a:x"}, {"display_name", "A"}};
  EXPECT_EQ(record::read<Profile>(found), record::read<Profile>(found));
  // Only the display name differs, which is enough to make the profiles unequal.
  EXPECT_NE(record::read<Profile>(found), record::read<Profile>(with(found, {{"display_name", "B"}})));
  EXPECT_EQ(record::write(record::read<Profile>(found)).dump(), R"({"display_name":"A","user_id":"@a:x"})");
  EXPECT_THROW(record::read<Profile>(without(found, "user_id")), TypeError);

  const json answer = {{"limited", false}, {"results", {found}}};
  EXPECT_EQ(record::read<SearchUserDirectoryResponse>(answer), record::read<SearchUserDirectoryResponse>(answer));
  EXPECT_NE(record::read<SearchUserDirectoryResponse>(answer),
            record::read<SearchUserDirectoryResponse>(with(answer, {{"results", json::array()}})));
}

TEST(DirectoryRecordsTest, ProfilesKeepUnknownKeysAndWriteThemFirst) {
  const auto profile = record::read<ProfileInformation>(json(
      {{"displayname", "A"}, {"avatar_url", "mxc://x/a"}, {"z.extra", {1, 2}}, {"a.extra", true}}));
  // Only keys the record has no field for are kept here; displayname and avatar_url must not
  // appear a second time.
  EXPECT_EQ(profile.additionalProperties, (json{{"z.extra", {1, 2}}, {"a.extra", true}}));
  // The kept keys come out sorted, a.extra before z.extra although they were given the other way
  // round, and the modelled keys follow them.
  EXPECT_EQ(record::write(profile).dump(),
            R"({"a.extra":true,"z.extra":[1,2],"avatar_url":"mxc://x/a","displayname":"A"})");

  // The kept keys take no part in equality.
  auto other = profile;
  other.additionalProperties = json::object();
  EXPECT_EQ(profile, other);
  // Changing a modelled field does break equality, which shows that the comparison above was not
  // trivially true.
  other.mTz = "UTC";
  EXPECT_NE(profile, other);

  EXPECT_EQ(record::read<ProfileInformation>(json({{"avatar_url", nullptr}})).avatarUrl, std::nullopt);
  EXPECT_THROW(record::read<ProfileInformation>(json({{"avatar_url", 1}})), TypeError);
  EXPECT_THROW(record::read<ProfileInformation>(json({{"displayname", false}})), TypeError);
  // Turns the exception into its message so that the text can be compared. If nothing is thrown,
  // the fallback string makes the comparison fail.
  EXPECT_EQ([] {
    try {
      record::read<ProfileInformation>(json({{"avatar_url", "http://x/a"}}));
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  }(), "Uri not an mxc URI");
}

TEST(DirectoryRecordsTest, TagsWriteKeptKeysWithTheirOwnOrderWinning) {
  struct Case {
    std::string name;
    Tag tag;
    std::string written;
  };
  // A kept order is written as it stands, even as text, while the tag has no order of its own.
  // Once it has one, that value takes the place of the kept entry: 0.25 replaces "kept", and x is
  // untouched.
  const std::vector<Case> cases = {
      {"neither", Tag{}, "{}"},
      {"an order", Tag{.order = 0.5}, R"({"order":0.5})"},
      {"kept keys", Tag{.additionalProperties = {{"x", "y"}, {"order", "kept"}}}, R"({"order":"kept","x":"y"})"},
      {"the own order replaces a kept one", Tag{.additionalProperties = {{"order", "kept"}, {"x", 1}}, .order = 0.25},
       R"({"order":0.25,"x":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record::write(c.tag).dump(), c.written);
  }
  // The kept x is ignored when tags are compared; only the order counts, and a set order differs
  // from an absent one.
  EXPECT_EQ((Tag{.additionalProperties = {{"x", 1}}, .order = 1.0}), Tag{.order = 1.0});
  EXPECT_NE(Tag{.order = 1.0}, Tag{});
}

}  // namespace
}  // namespace matrix
