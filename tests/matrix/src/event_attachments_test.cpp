// Attachment fields of events, and downloads against the StatefulHomeserver:
// plain and encrypted files, the store's file cache and the echo cache of a
// file still being sent.

#include <gtest/gtest.h>

#include <algorithm>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/encryption/utils/encrypted_file.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/utils/native_implementations.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "tests/support/media_room_test.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::runUntilComplete;
using tandrel::testing::MediaRoomTest;

// The same size always gives the same bytes. The i / 251 term keeps the pattern from repeating
// every 256 bytes: byte 0 is 0, while byte 256 is 7936 + 1, which wraps to 1. Swapped or repeated
// blocks therefore compare unequal.
Bytes patterned(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

// The message of the failure of `future`, or "" when it did not fail.
template <class T>
std::string failureOf(tandrel::async::Future<T> future) {
  // Catches only types derived from std::exception; anything else passes through and fails the
  // test by itself.
  try {
    runUntilComplete(future);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class AttachmentTest : public MediaRoomTest {
 protected:

  // The default status is synced, so such an event counts as sent and its attachment comes from
  // its url, not from the bytes a send keeps.
  Event event(json content, std::string type = "m.room.message",
              EventStatus status = EventStatus::synced, std::optional<json> unsignedData = {}) {
    return Event(std::move(content), std::move(type), "$event", alice.id,
                 timestampFromMilliseconds(1), room,
                 {.status = status, .unsignedData = std::move(unsignedData)});
  }

  // Runs the download to its end; a failed one throws from here, which lets tests wrap the call in
  // EXPECT_THROW.
  std::shared_ptr<MatrixFile> download(const Event& event, bool getThumbnail = false) {
    return runUntilComplete(event.downloadAndDecryptAttachment({.getThumbnail = getThumbnail}));
  }
};

struct FieldCase {
  const char* name;
  json content;
  std::string attachment;  // "" for none
  // The result when a thumbnail is asked for; it equals the attachment's own url where the event
  // has no usable thumbnail.
  std::string forThumbnail;
  std::string attachmentMimetype;
  std::string thumbnailMimetype;
};

// For an image the thumbnail is used only when smaller than the file: 10 against 100 picks it, 100
// against 100 falls back to the file. A video keeps its thumbnail even at 200 against 100.
// Encrypted entries win over a plain url, and fields of the wrong JSON kind count as absent and do
// not throw.
TEST_F(AttachmentTest, ReadsTheAttachmentFieldsOfTheContent) {
  // The mixed case is deliberate: the mimetype is expected back in lower case.
  const json encryptedFile = {{"url", "mxc://s/file"}, {"mimetype", "Image/PNG"}};
  const json encryptedThumbnail = {{"url", "mxc://s/thumb"}, {"mimetype", "image/jpeg"}};
  const FieldCase cases[] = {
      {"image with a smaller thumbnail",
       {{"msgtype", "m.image"},
        {"url", "mxc://s/file"},
        {"info",
         {{"size", 100},
          {"mimetype", "image/png"},
          {"thumbnail_url", "mxc://s/thumb"},
          {"thumbnail_info", {{"size", 10}, {"mimetype", "image/jpeg"}}}}}},
       "mxc://s/file", "mxc://s/thumb", "image/png", "image/jpeg"},
      {"image whose thumbnail is as large as the file",
       {{"msgtype", "m.image"},
        {"url", "mxc://s/file"},
        {"info",
         {{"size", 100},
          {"thumbnail_url", "mxc://s/thumb"},
          {"thumbnail_info", {{"size", 100}}}}}},
       "mxc://s/file", "mxc://s/file", "", ""},
      {"video keeps even a larger thumbnail",
       {{"msgtype", "m.video"},
        {"url", "mxc://s/file"},
        {"info",
         {{"size", 100},
          {"thumbnail_url", "mxc://s/thumb"},
          {"thumbnail_info", {{"size", 200}}}}}},
       "mxc://s/file", "mxc://s/thumb", "", ""},
      {"encrypted file and thumbnail",
       {{"msgtype", "m.image"},
        {"url", "mxc://s/ignored"},
        {"file", encryptedFile},
        {"info", {{"thumbnail_file", encryptedThumbnail}}}},
       "mxc://s/file", "mxc://s/thumb", "image/png", "image/jpeg"},
      {"no thumbnail gives the file", {{"msgtype", "m.file"}, {"url", "mxc://s/file"}},
       "mxc://s/file", "mxc://s/file", "", ""},
      {"info of the wrong kind", {{"msgtype", "m.file"}, {"url", "mxc://s/file"}, {"info", "x"}},
       "mxc://s/file", "mxc://s/file", "", ""},
      {"no url", {{"msgtype", "m.text"}, {"body", "hi"}}, "", "", "", ""},
      {"url of the wrong kind", {{"msgtype", "m.file"}, {"url", 5}}, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = event(c.content);
    const auto text = [](const std::optional<Uri>& uri) { return uri ? uri->toString() : ""; };
    EXPECT_EQ(text(e.attachmentOrThumbnailMxcUrl()), c.attachment);
    EXPECT_EQ(text(e.attachmentOrThumbnailMxcUrl(true)), c.forThumbnail);
    EXPECT_EQ(e.attachmentMimetype(), c.attachmentMimetype);
    EXPECT_EQ(e.thumbnailMimetype(), c.thumbnailMimetype);
  }
}

TEST_F(AttachmentTest, DownloadsAFileAndItsThumbnail) {
  const auto picture = patterned(5000);
  const auto thumbnail = patterned(300);
  const auto url = hs.uploadMedia(picture, "image/png");
  const auto thumbnailUrl = hs.uploadMedia(thumbnail, "image/png");
  const auto image = event({{"msgtype", "m.image"},
                            {"body", "cat.png"},
                            {"url", url},
                            {"info",
                             {{"size", 5000},
                              {"mimetype", "image/png"},
                              {"thumbnail_url", thumbnailUrl},
                              {"thumbnail_info", {{"size", 300}, {"mimetype", "image/png"}}}}}});

  const auto file = download(image);
  EXPECT_EQ(file->bytes(), picture);
  EXPECT_EQ(file->name(), "cat.png");
  EXPECT_EQ(file->mimeType(), "image/png");

  int progressCalls = 0;
  std::int64_t received = 0;
  // Each call overwrites received, so the check below sees the last report, which must be the
  // running total of 300 bytes and not the size of a final chunk.
  const auto small = runUntilComplete(image.downloadAndDecryptAttachment(
      {.getThumbnail = true, .onDownloadProgress = [&](std::int64_t bytes) {
         ++progressCalls;
         received = bytes;
       }}));
  EXPECT_EQ(small->bytes(), thumbnail);
  // A thumbnail takes the file's whole name, extension included, followed by .thumbnail and an
  // extension of its own.
  EXPECT_EQ(small->name(), "cat.png.thumbnail.png");
  EXPECT_GE(progressCalls, 1);
  EXPECT_EQ(received, 300);

  // The authenticated path with the access token.
  const auto& request = hs.scripted().requests().back();
  // rfind with position 0 tests for a prefix. The latest request is the thumbnail's, so thumbnails
  // too are fetched as ordinary media from the download path.
  EXPECT_EQ(request.path.rfind("/_matrix/client/v1/media/download/localhost/", 0), 0u);
  EXPECT_EQ(request.header("authorization"), "Bearer " + *client->bearerToken);
}

TEST_F(AttachmentTest, DownloadCallbackReplacesTheBuiltInDownload) {
  std::vector<std::string> asked;
  // The callback receives the resolved HTTP address, not the mxc one, and what it returns becomes
  // the file's content without a request to the server.
  const auto file = runUntilComplete(
      event({{"msgtype", "m.file"}, {"body", "a.txt"}, {"url", "mxc://localhost/abc"}})
          .downloadAndDecryptAttachment({.downloadCallback = [&](Uri uri) {
            asked.push_back(uri.toString());
            return tandrel::async::Future<Bytes>::value(toBytes("from elsewhere"));
          }}));
  EXPECT_EQ(toText(file->bytes()), "from elsewhere");
  EXPECT_EQ(asked, std::vector<std::string>{hs.url("/_matrix/client/v1/media/download/localhost/abc")});
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(AttachmentTest, CachesOnlyFilesUnderTheLimitThatSayTheirSize) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> declared;
    std::size_t actual;
    // 1 means that the second read was served from the cache, 2 that nothing was stored.
    std::size_t downloadsForTwoReads;
  };
  // Both sizes count. A file that declares 9,000,000 bytes but brings 12,000,000 is not stored,
  // nor is one that declares nothing, however small. The limit itself is already too large.
  const Case cases[] = {
      {"9 MB", 9'000'000, 9'000'000, 1},
      {"12 MB", 12'000'000, 12'000'000, 2},
      {"no size", std::nullopt, 1000, 2},
      {"declared small but larger", 9'000'000, 12'000'000, 2},
      {"exactly the limit", kMaxCachedFileSize, kMaxCachedFileSize, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = patterned(c.actual);
    json content = {{"msgtype", "m.file"}, {"body", "big.bin"}, {"url", hs.uploadMedia(bytes)}};
    if (c.declared) content["info"] = {{"size", *c.declared}};
    const auto e = event(content);
    // The counter runs on across the cases, so each is measured from its own start.
    const auto before = downloads();
    EXPECT_EQ(download(e)->bytes(), bytes);
    EXPECT_EQ(download(e)->bytes(), bytes);
    EXPECT_EQ(downloads() - before, c.downloadsForTwoReads);
  }
}

TEST_F(AttachmentTest, FailsWithoutCachingAnything) {
  const auto missing = event({{"msgtype", "m.file"},
                              {"body", "gone.txt"},
                              {"url", "mxc://localhost/missing"},
                              {"info", {{"size", 10}}}});
  // The declared size of 10 would allow caching, so the empty cache below is due to the failure
  // and not to the size rule.
  EXPECT_THROW(download(missing), MatrixException);
  EXPECT_FALSE(runUntilComplete(store->getFile(Uri::parse("mxc://localhost/missing"))));

  // Two separate refusals: the first goes by the event's type, before its content matters; the
  // second is a message of the right type that has no url.
  EXPECT_EQ(failureOf(event({{"membership", "join"}}, "m.room.member")
                          .downloadAndDecryptAttachment()),
            "This event has the type 'm.room.member' and so it can't contain an attachment.");
  EXPECT_EQ(failureOf(event({{"msgtype", "m.text"}, {"body", "hi"}}).downloadAndDecryptAttachment()),
            "This event hasn't any attachment or thumbnail.");
}

// Encrypted attachments are decrypted in a worker, as the app builds its
// clients.
class EncryptedAttachmentTest : public AttachmentTest {
 protected:
  // googletest runs the constructor before SetUp, so the option is already in place when the base
  // class sets up.
  EncryptedAttachmentTest() {
    options.nativeImplementations = std::make_shared<NativeImplementationsIsolate>();
  }
  void SetUp() override {
    AttachmentTest::SetUp();
    standInForEncryption();
  }

  // An event of `plaintext` encrypted, whose uploaded ciphertext went
  // through `damage` first.
  Event encryptedEvent(const Bytes& plaintext, const std::function<void(Bytes&)>& damage = {}) {
    auto encrypted = runUntilComplete(encryptFile(plaintext));
    // Damage comes after encryption and before the upload, so the server holds the altered bytes
    // while the key still belongs to the intact ciphertext.
    if (damage) damage(encrypted.data);
    const auto url = hs.uploadMedia(encrypted.data);
    return event({{"msgtype", "m.file"},
                  {"body", "secret.txt"},
                  {"file", encrypted.toFileJson(url, "text/plain")},
                  {"info", {{"size", encrypted.data.size()}}}});
  }
};

// Two reads with one download: the second takes the ciphertext from the cache and decrypts it
// again. The mimetype can only come from the encrypted file entry, as info holds nothing but the
// size.
TEST_F(EncryptedAttachmentTest, RoundTripsThroughTheServerAndTheCache) {
  const auto plaintext = patterned(200'000);
  const auto e = encryptedEvent(plaintext);
  for (int read = 0; read < 2; ++read) {
    const auto file = download(e);
    EXPECT_EQ(file->bytes(), plaintext);
    EXPECT_EQ(file->name(), "secret.txt");
    EXPECT_EQ(file->mimeType(), "text/plain");
  }
  EXPECT_EQ(downloads(), 1u);
  // The cache holds what the server holds: the ciphertext.
  const auto cached = runUntilComplete(store->getFile(*e.attachmentMxcUrl()));
  ASSERT_TRUE(cached);
  EXPECT_NE(*cached, plaintext);
}

TEST_F(EncryptedAttachmentTest, AFlippedByteGivesNothingAndIsNotCached) {
  // Flipping one bit leaves the length as it was, so the size rule for caching is still met and
  // only a check of the content can notice the change.
  const auto e = encryptedEvent(patterned(1000), [](Bytes& data) { data[500] ^= 0x01; });
  EXPECT_EQ(failureOf(e.downloadAndDecryptAttachment()), "Unable to decrypt file");
  EXPECT_FALSE(runUntilComplete(store->getFile(*e.attachmentMxcUrl())));
  EXPECT_EQ(failureOf(e.downloadAndDecryptAttachment()), "Unable to decrypt file");
  // The second attempt had to ask the server again, which confirms that the first stored nothing.
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(EncryptedAttachmentTest, RefusesKeysNotForDecryptionAndClientsWithoutEncryption) {
  auto e = encryptedEvent(patterned(100));
  e.content["file"]["key"]["key_ops"] = {"encrypt"};
  EXPECT_EQ(failureOf(e.downloadAndDecryptAttachment()), "Missing 'decrypt' in 'key_ops'.");
  // The key is checked only after the file has been fetched, hence one download.
  EXPECT_EQ(downloads(), 1u);

  client->setSyncEncryption(nullptr);
  EXPECT_EQ(failureOf(encryptedEvent(patterned(100)).downloadAndDecryptAttachment()),
            "Encryption is not enabled in your Client.");
  // Still 1: without encryption the client refuses before it fetches anything, unlike the key_ops
  // case above.
  EXPECT_EQ(downloads(), 1u);
}

// A file still being sent is read from the bytes its send keeps.
class EchoCacheTest : public AttachmentTest {
 protected:
  // Under its transaction id, as a send keeps it.
  Event echo(json content) {
    // The event id, the transaction_id and the cache addresses in the tests share the name txn1;
    // that is how the stored bytes are found, since the content need not have a url yet.
    return Event(std::move(content), "m.room.message", "txn1", alice.id,
                 timestampFromMilliseconds(1), room,
                 {.status = EventStatus::error,
                  .unsignedData = json{{"transaction_id", "txn1"}, {kMessageSendingStatusKey, -2}}});
  }
};

TEST_F(EchoCacheTest, ReadsTheFileAndThumbnailOfAnUnsentEventWithoutNetwork) {
  // Both entries are stored under addresses made from the transaction id. The thumbnail_url in the
  // content leads to no uploaded file, so a lookup that followed it would not yield these bytes.
  runUntilComplete(store->storeFile(Event::fileCacheUri("txn1"), toBytes("picture")));
  runUntilComplete(store->storeFile(Event::thumbnailCacheUri("txn1"), toBytes("small")));
  const auto e = echo({{"msgtype", "m.image"},
                       {"body", "ignored"},
                       {"filename", "cat.png"},
                       {"info",
                        {{"mimetype", "image/png"},
                         {"w", 800},
                         {"h", 600},
                         {"thumbnail_url", "mxc://localhost/none"},
                         {"thumbnail_info", {{"mimetype", "image/png"}, {"w", 80}, {"h", 60}}}}}});

  const auto file = download(e);
  EXPECT_EQ(toText(file->bytes()), "picture");
  // The filename field wins over the body when both are present.
  EXPECT_EQ(file->name(), "cat.png");
  // An image message must give the image type of file, as only that carries the dimensions taken
  // from info.
  ASSERT_TRUE(std::dynamic_pointer_cast<MatrixImageFile>(file));
  EXPECT_EQ(std::dynamic_pointer_cast<MatrixImageFile>(file)->width, 800);

  const auto thumbnail = std::dynamic_pointer_cast<MatrixImageFile>(download(e, true));
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(toText(thumbnail->bytes()), "small");
  EXPECT_EQ(thumbnail->name(), "cat.png.thumbnail.png");
  // 60 is the height in thumbnail_info; 600 would mean that the picture's own info had been used.
  EXPECT_EQ(thumbnail->height, 60);
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(EchoCacheTest, AFileNoLongerCachedFailsAndLeavesTheEchoAlone) {
  const auto e = echo({{"msgtype", "m.file"}, {"body", "notes.txt"}, {"filename", "notes.txt"}});
  TimelineUpdate timeline;
  // Puts the echo into storage through a simulated sync, as there must be a stored copy for the
  // check at the end. No bytes are stored for it, which is what makes the download fail.
  timeline.events.emplace().push_back(record::read<MatrixEvent>(e.toJson()));
  JoinedRoomUpdate joined;
  joined.timeline = std::move(timeline);
  SyncUpdate update;
  update.rooms.emplace().join.emplace().emplace(room->id, std::move(joined));
  runUntilComplete(room->_handleFakeSync(std::move(update)));

  std::vector<std::string> cancelled;
  auto subscription =
      client->cancelledSendStream.stream().listen([&](const std::string& id) { cancelled.push_back(id); });
  EXPECT_EQ(failureOf(e.downloadAndDecryptAttachment()),
            "Can not try to send again. File is no longer cached.");
  // Lets queued stream events reach the listener; without it the list could be empty only because
  // nothing had been delivered yet.
  tandrel::testing::pumpEventQueue();

  EXPECT_TRUE(cancelled.empty());
  // Read back from storage, not from the local event, so a removal or a change of status by the
  // failed download would show.
  const auto stored = runUntilComplete(client->roomStorage().getEventById("txn1", room));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, EventStatus::error);
  EXPECT_EQ(downloads(), 0u);
}

}  // namespace
}  // namespace matrix
