/*
 * Tests pushers, the ids they extend and the data object inside them. A complete sample pusher is
 * parsed afresh for the equality and error cases and changed in one key, so each difference or
 * failure has a single cause. Written text is compared exactly, which fixes key order, and
 * equality is tried through base references as well, since a pusher can be used wherever an id is
 * expected.
 */
#include "matrix/api/generated/model/pusher_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

using nlohmann::ordered_json;

// Has the required keys but no profile_tag, so tests can add that one. The equality test repeats
// its app_id, pushkey and url literally and has to change along with it.
const char* const kPusher = R"({
  "app_id": "net.example.app.android", "pushkey": "abc/def+ghi==",
  "app_display_name": "Example", "device_display_name": "Phone", "kind": "http", "lang": "en",
  "data": {"url": "https://push.example.org/_matrix/push/v1/notify"}
})";

// Replaces the key or adds it when it is missing, then reads the result. Errors from the read pass
// through to the caller, which the URI case below depends on.
Pusher pusherWith(const std::string& key, const ordered_json& value) {
  auto json = ordered_json::parse(kPusher);
  json[key] = value;
  return record::read<Pusher>(json);
}

TEST(PusherTest, WritesBackWhatItReads) {
  // Extra data keys keep their order and come first; the pusher's own keys
  // are written in their fixed order.
  const auto input = ordered_json::parse(R"({
    "profile_tag": "xyz", "lang": "de", "kind": "http", "device_display_name": "Laptop",
    "data": {"url": "https://push.example.org/notify", "zeta": 1, "format": "event_id_only",
             "alpha": {"nested": [true, null]}, "empty": null},
    "app_display_name": "Example", "pushkey": "key", "app_id": "app"
  })");
  const auto pusher = record::read<Pusher>(input);
  // In data the unknown keys zeta, alpha and empty keep their input order, including the null. The
  // known keys follow as format, then url, although url came first in the input.
  EXPECT_EQ(record::write(pusher).dump(),
            R"({"app_id":"app","pushkey":"key","app_display_name":"Example",)"
            R"("data":{"zeta":1,"alpha":{"nested":[true,null]},"empty":null,)"
            R"("format":"event_id_only","url":"https://push.example.org/notify"},)"
            R"("device_display_name":"Laptop","kind":"http","lang":"de","profile_tag":"xyz"})");
  EXPECT_EQ(pusher.appId, "app");
  EXPECT_EQ(pusher.pushkey, "key");
  EXPECT_EQ(pusher.profileTag, "xyz");
  EXPECT_EQ(pusher.data.format, "event_id_only");
  // Guards the dereference in the next check.
  ASSERT_TRUE(pusher.data.url.has_value());
  // The url is held in parsed form, so its host can be asked for directly.
  EXPECT_EQ(pusher.data.url->host(), "push.example.org");
  EXPECT_EQ(pusher.data.additionalProperties.dump(), R"({"zeta":1,"alpha":{"nested":[true,null]},"empty":null})");

  // Without optional keys nothing of them is written.
  EXPECT_EQ(record::write(pusherWith("data", ordered_json::object())).dump(),
            R"({"app_id":"net.example.app.android","pushkey":"abc/def+ghi==","app_display_name":"Example",)"
            R"("data":{},"device_display_name":"Phone","kind":"http","lang":"en"})");
  EXPECT_EQ(record::write(record::read<PusherData>(ordered_json::parse(R"({"format":null,"url":null})"))).dump(), "{}");

  // The input names pushkey first, but an id is written with app_id first.
  const auto id = record::read<PusherId>(nlohmann::json{{"pushkey", "k"}, {"app_id", "a"}});
  EXPECT_EQ(record::write(id).dump(), R"({"app_id":"a","pushkey":"k"})");
}

TEST(PusherTest, Equality) {
  const auto pusher = record::read<Pusher>(ordered_json::parse(kPusher));
  EXPECT_EQ(pusher, record::read<Pusher>(ordered_json::parse(kPusher)));
  // Extra data keys take no part.
  EXPECT_EQ(pusher, pusherWith("data", {{"url", "https://push.example.org/_matrix/push/v1/notify"}, {"extra", 1}}));
  // The url is a modelled key of data, so a different host makes the pushers unequal, unlike the
  // extra key above.
  EXPECT_NE(pusher, pusherWith("data", {{"url", "https://other.example.org/_matrix/push/v1/notify"}}));
  EXPECT_NE(pusher, pusherWith("data", {{"url", "https://push.example.org/_matrix/push/v1/notify"},
                                        {"format", "event_id_only"}}));
  EXPECT_NE(pusher, pusherWith("profile_tag", "tag"));
  EXPECT_NE(pusher, pusherWith("lang", "fr"));
  EXPECT_NE(pusher, pusherWith("device_display_name", "Tablet"));

  // A pusher and a pusher id are never equal, however they are compared.
  const PusherId id("net.example.app.android", "abc/def+ghi==");
  // Same object seen through its base type. The comparisons with id must still notice that it is a
  // pusher, although app id and push key match.
  const PusherId& asId = pusher;
  EXPECT_EQ(id, PusherId("net.example.app.android", "abc/def+ghi=="));
  EXPECT_NE(id, PusherId("net.example.app.android", "other"));
  EXPECT_FALSE(id == pusher);
  EXPECT_FALSE(pusher == id);
  EXPECT_FALSE(asId == id);
  EXPECT_FALSE(id == asId);
  // Compares the pusher with itself across the two static types, so the type check must not reject
  // equal objects merely because one side is seen as an id.
  EXPECT_TRUE(asId == pusher);
}

TEST(PusherTest, MalformedPushersFailTheRead) {
  struct Case {
    std::string name;
    std::string key;
    ordered_json value;  // null removes the key
  };
  // Covers missing keys, wrong types and faults nested in data. An empty data object is valid, but
  // an empty list in its place is not.
  const std::vector<Case> typeErrors = {
      {"app_id missing", "app_id", nullptr},
      {"pushkey as a number", "pushkey", 7},
      {"app_display_name missing", "app_display_name", nullptr},
      {"device_display_name as a list", "device_display_name", ordered_json::array()},
      {"kind missing", "kind", nullptr},
      {"lang missing", "lang", nullptr},
      {"profile_tag as a number", "profile_tag", 3},
      {"data missing", "data", nullptr},
      {"data as text", "data", "https://push.example.org"},
      {"data as a list", "data", ordered_json::array()},
      {"format as a number", "data", {{"format", 1}}},
      {"url as a number", "data", {{"url", 1}}},
  };
  for (const auto& c : typeErrors) {
    SCOPED_TRACE(c.name);
    auto json = ordered_json::parse(kPusher);
    // Null in the table is a marker for removal, so these cases test a missing key and not a key
    // with a null value.
    if (c.value.is_null()) {
      json.erase(c.key);
    } else {
      json[c.key] = c.value;
    }
    EXPECT_THROW(record::read<Pusher>(json), TypeError);
  }
  // The bracket of the IPv6 host is never closed. The value is text, so it passes the type check
  // and fails only when parsed as a URI.
  EXPECT_THROW(pusherWith("data", {{"url", "http://[::1/notify"}}), UriFormatException);
  // An id needs both of its keys; here pushkey is missing.
  EXPECT_THROW(record::read<PusherId>(nlohmann::json{{"app_id", "a"}}), TypeError);
  EXPECT_THROW(record::read<PusherId>(nlohmann::json::array()), TypeError);
}

}  // namespace
}  // namespace matrix
