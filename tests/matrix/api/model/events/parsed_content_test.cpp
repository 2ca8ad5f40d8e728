/*
 * Checks the parsed...Content helpers, which turn the content of a BasicEvent into a typed record.
 * One event with an unrelated type carries the fields of six kinds of content at once, and each
 * helper picks out its own keys and ignores the rest. None of them may therefore refuse an event
 * because of its type or its extra keys.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrix/api/model/basic_event.hpp"
#include "matrix/api/model/events/image_pack_content.hpp"
#include "matrix/api/model/events/room_encrypted_content.hpp"
#include "matrix/api/model/events/room_encryption_content.hpp"
#include "matrix/api/model/events/secret_storage_default_key_content.hpp"
#include "matrix/api/model/events/secret_storage_key_content.hpp"
#include "matrix/api/model/events/tombstone_content.hpp"
#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;

// The operations read the content whatever type the event has: callers pick
// events by type first.
TEST(ParsedContentTest, ReadsTheContentOfAnyEvent) {
  tandrel::testing::LogCapture logs;
  const BasicEvent event("org.example.anything",
                         {{"algorithm", "m.megolm.v1.aes-sha2"},
                          {"sender_key", "k"},
                          {"ciphertext", "c"},
                          {"rotation_period_msgs", 5},
                          {"key", "keyId"},
                          {"name", "Key"},
                          {"body", "moved"},
                          {"replacement_room", "!new:s"},
                          {"images", {{"b", {{"url", "mxc://s/b"}}}, {"a", {{"url", "mxc://s/a"}}}}}});
  EXPECT_EQ(parsedRoomEncryptedContent(event).ciphertextMegolm, "c");
  EXPECT_EQ(parsedRoomEncryptionContent(event).rotationPeriodMsgs, 5);
  EXPECT_EQ(parsedSecretStorageDefaultKeyContent(event).key, "keyId");
  EXPECT_EQ(parsedSecretStorageKeyContent(event).name, "Key");
  EXPECT_EQ(parsedTombstoneContent(event).replacementRoom, "!new:s");
  // The default JSON type sorts object keys, so the images arrive as a, b although b is listed
  // first. The check looks the image up by key and does not rely on position.
  const auto pack = parsedImagePackContent(event);
  ASSERT_EQ(pack.images.size(), 2u);
  EXPECT_EQ(pack.images.at("a").url.toString(), "mxc://s/a");
}

}  // namespace
}  // namespace matrix
