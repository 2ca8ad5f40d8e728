// File sending against the StatefulHomeserver: the echo and the cached bytes,
// the upload limit, encrypted attachments, upload retries and the message
// content.

#include <gtest/gtest.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/database/room_storage.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/utils/matrix_file.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "tests/support/media_room_test.hpp"
#include "tests/support/test_client.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::runUntilComplete;
using tandrel::testing::MediaRoomTest;
using tandrel::testing::StatefulHomeserver;

// Requests are counted and failures scripted by this same path, so both always mean the same
// endpoint.
constexpr const char* kUpload = "/_matrix/media/v3/upload";

// Byte i is i * 7 + seed modulo 256: with seed 0 the bytes start 0, 7, 14, and byte 37 is 259 -
// 256 = 3. The same arguments give the same bytes, so a test can call this again to get the
// expected value. Seeds below 256 that differ give contents that differ in every byte.
Bytes patterned(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// The tests follow a file through three places: the uploads the server recorded, the echo in the
// store and the bytes in the file cache. uploadFile stops once the message content is made, so the
// echo is still there to look at. Tests that call sendFileEvent go on to the message itself, after
// which the echo gives way to the sent event.
class FileSendingTest : public MediaRoomTest {
 protected:
  std::vector<tandrel::testing::RecordedRequest> uploads() {
    return hs.scripted().requestsTo("POST", kUpload);
  }
  // Until the server has given an event id, the echo is stored with the transaction id in its
  // place, so the ordinary event lookup finds it.
  std::optional<Event> storedEcho(const std::string& txid) { return storedEvent(txid); }
  // Gives an empty optional once the bytes are gone, which is how the tests see that the cache was
  // cleared.
  std::optional<Bytes> cached(const Uri& uri) { return runUntilComplete(store->getFile(uri)); }
  // Waits for the whole upload and throws what it failed with. A test that has to move the clock
  // meanwhile must call _uploadFileMessage itself, or it would wait here for a retry that never
  // comes due.
  Room::UploadedFileMessage uploadFile(std::shared_ptr<MatrixFile> file, FileSendOptions options) {
    return runUntilComplete(room->_uploadFileMessage(std::move(file), std::move(options)));
  }
};

TEST_F(FileSendingTest, UploadsAPlainFileAndKeepsItsBytesForAResend) {
  const auto bytes = patterned(101);
  const auto message = uploadFile(std::make_shared<MatrixFile>(bytes, "notes.txt", "text/plain"),
                                  {.txid = "txn1", .extraContent = json{{"m.mentions", json::object()}}});

  // An ASSERT, as the lines below index the first upload.
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body, bytes);
  EXPECT_EQ(uploads()[0].query("filename"), "notes.txt");
  EXPECT_EQ(uploads()[0].header("content-type"), "text/plain");
  EXPECT_EQ(message.txid, "txn1");
  EXPECT_FALSE(message.hasThumbnail);
  auto content = message.content;
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // URL begins with this prefix. The rest of it is the server's choice, so the key is removed
  // before the content is compared as a whole.
  EXPECT_EQ(content.value("url", "").rfind("mxc://localhost/", 0), 0u);
  content.erase("url");
  // Comparing the whole object also rules out stray keys. The extra content is merged in at the
  // top level, beside msgtype and body.
  EXPECT_EQ(content, json({{"msgtype", "m.file"},
                           {"body", "notes.txt"},
                           {"filename", "notes.txt"},
                           {"info", {{"mimetype", "text/plain"}, {"size", 101}}},
                           {"m.mentions", json::object()}}));

  // The echo is shown with what a resend needs.
  const auto echo = storedEcho("txn1");
  ASSERT_TRUE(echo);
  // Still sending, since uploading alone sends no message.
  EXPECT_EQ(echo->status, EventStatus::sending);
  EXPECT_EQ(echo->content["info"], json({{"mimetype", "text/plain"}, {"size", 101}}));
  // The extra content is kept apart in the unsigned data, from where a later sendAgain gets it
  // back into the message.
  EXPECT_EQ((*echo->unsignedData)["extra_content"], json({{"m.mentions", json::object()}}));
  // The cache address is derived from the transaction id alone, so the bytes can be found again
  // with nothing but the echo.
  EXPECT_EQ(cached(Event::fileCacheUri("txn1")), bytes);
}

using FileSendingRetryTest = FileSendingTest;

class FileSendingLimitTest : public FileSendingTest {
 protected:
  // gtest calls only the most derived SetUp, so the base's has to be called by hand.
  void SetUp() override {
    FileSendingTest::SetUp();
    // The limit is inclusive: the test below has 101 bytes refused and 100 accepted.
    hs.on("GET", "/_matrix/client/v1/media/config").reply(200, {{"m.upload.size", 100}});
  }
};

TEST_F(FileSendingLimitTest, AFileOverTheServersLimitIsNeverUploaded) {
  try {
    uploadFile(std::make_shared<MatrixFile>(patterned(101), "big.bin"), {.txid = "txn1"});
    ADD_FAILURE() << "uploaded";
  } catch (const FileTooBigMatrixException& error) {
    // The exception names both sizes, so a caller can tell the user what the limit is.
    EXPECT_EQ(error.actualFileSize(), 101);
    EXPECT_EQ(error.maxFileSize(), 100);
  }
  // The size is checked against the server's limit before any upload request goes out.
  EXPECT_TRUE(uploads().empty());
  const auto echo = storedEcho("txn1");
  ASSERT_TRUE(echo);
  // A refused file still leaves its echo, marked as failed, and its cached bytes.
  EXPECT_EQ(echo->status, EventStatus::error);
  EXPECT_EQ(cached(Event::fileCacheUri("txn1")), patterned(101));

  uploadFile(std::make_shared<MatrixFile>(patterned(100), "fits.bin"), {.txid = "txn2"});
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(FileSendingRetryTest, AServerRefusalEndsTheUploadAndOtherFailuresAreRetried) {
  // A gateway error without a Matrix error body is no refusal: tried again a
  // second later, file first.
  hs.failNext("POST", kUpload, tandrel::testing::Answer::text(502, "Bad gateway"));
  // Called directly and left running, because the retry waits for a clock that only this test
  // moves.
  auto retried = room->_uploadFileMessage(std::make_shared<MatrixFile>(patterned(10), "a.bin"),
                                          {.txid = "txn1"});
  tandrel::testing::runUntil([&] { return uploads().size() == 1; });
  // Lets the failed answer be handled and the retry be scheduled. If the clock moved first, the
  // wait would be counted from the later time and the second try would not come.
  tandrel::testing::pumpEventQueue();
  // The failure has not been passed on: the upload is waiting for its next try.
  EXPECT_FALSE(retried.isDone());
  clock.advance(std::chrono::seconds(1));
  runUntilComplete(retried);
  EXPECT_EQ(uploads().size(), 2u);

  // This answer has a Matrix error body, which makes it final. It throws without the clock being
  // moved, and the count goes from 2 to 3 with a single try.
  hs.failNext("POST", kUpload, StatefulHomeserver::error(403, "M_FORBIDDEN", "No uploads"));
  EXPECT_THROW(uploadFile(std::make_shared<MatrixFile>(patterned(10), "b.bin"), {.txid = "txn2"}),
               MatrixException);
  EXPECT_EQ(uploads().size(), 3u);
  EXPECT_EQ(storedEcho("txn2")->status, EventStatus::error);
  EXPECT_EQ(cached(Event::fileCacheUri("txn2")), patterned(10));
}

TEST_F(FileSendingRetryTest, GivesUpOnceTheDeadlineHasPassed) {
  // A thousand failures are more than the loop below can use up, so no try gets through and only
  // the deadline can end the upload.
  hs.failNext("POST", kUpload, tandrel::testing::Answer::text(502, "Bad gateway"), 1000);
  auto upload = room->_uploadFileMessage(std::make_shared<MatrixFile>(patterned(10), "a.bin"),
                                         {.txid = "txn1"});
  // One try a second until the send timeout (60 s) has passed.
  for (std::size_t second = 0; second < 70; ++second) {
    // In round n the clock stands at n seconds and the wait is for upload n + 1. The second
    // condition ends the wait in case the upload has given up and no further request comes.
    tandrel::testing::runUntil([&] { return uploads().size() > second || upload.isDone(); });
    tandrel::testing::pumpEventQueue();
    if (upload.isDone()) break;
    clock.advance(std::chrono::seconds(1));
  }
  EXPECT_THROW(runUntilComplete(upload), Exception);
  // Tries at 0, 1, ..., 61 seconds make 62. The one at 60 seconds is at the deadline but not past
  // it, so another follows a second later, and its failure is the last.
  EXPECT_EQ(uploads().size(), 62u);
  EXPECT_EQ(storedEcho("txn1")->status, EventStatus::error);
}

TEST_F(FileSendingRetryTest, ThumbnailUploadFailureUploadsTheFileAgain) {
  // Different seeds and sizes let the recorded bodies be told apart.
  const auto picture = patterned(3000, 1);
  const auto small = patterned(300, 2);
  // The first round's second upload, the thumbnail, fails.
  hs.on("POST", kUpload).replyWith(tandrel::testing::Answer::json(200, {{"content_uri", "mxc://localhost/first"}}))
      .replyWith(tandrel::testing::Answer::text(502, "Bad gateway"))
      .replyWith(tandrel::testing::Answer::json(200, {{"content_uri", "mxc://localhost/again"}}));
  // The scripted answers are used in order: the picture gets the first URI, the thumbnail the 502,
  // and the last answer serves both uploads of the second round.
  auto upload = room->_uploadFileMessage(
      std::make_shared<MatrixImageFile>(picture, "cat.png", "image/png", 40, 30),
      {.txid = "txn1",
       .thumbnail = std::make_shared<MatrixImageFile>(small, "cat.png", "image/png", 4, 3, "LEHV6nWB")});
  // Both uploads of the first round must be in, and the failure handled, before the clock moves on
  // to the retry.
  tandrel::testing::runUntil([&] { return uploads().size() == 2; });
  tandrel::testing::pumpEventQueue();
  clock.advance(std::chrono::seconds(1));
  const auto message = runUntilComplete(upload);
  const auto bodies = uploads();
  ASSERT_EQ(bodies.size(), 4u);
  // The order is picture, thumbnail, picture, thumbnail: a round starts over with the file even if
  // the file's own upload had succeeded.
  EXPECT_EQ(bodies[0].body, picture);
  EXPECT_EQ(bodies[1].body, small);
  EXPECT_EQ(bodies[2].body, picture);
  EXPECT_EQ(bodies[3].body, small);
  EXPECT_TRUE(message.hasThumbnail);
  // The size is that of the thumbnail's bytes, and its BlurHash travels inside thumbnail_info.
  EXPECT_EQ(message.content["info"]["thumbnail_info"], json({{"mimetype", "image/png"}, {"size", 300}, {"w", 4}, {"h", 3}, {"xyz.amorgan.blurhash", "LEHV6nWB"}}));
  // The thumbnail is cached under an address of its own, apart from the file's.
  EXPECT_EQ(cached(Event::thumbnailCacheUri("txn1")), small);
}

// Keeps an upload open for as long as a test needs it. The server's handler stores the reply
// instead of giving it, sendHeld returns once that has happened, and the test then answers through
// held or leaves the upload hanging.
class FileSendingHeldUploadTest : public FileSendingTest {
 protected:
  void SetUp() override {
    FileSendingTest::SetUp();
    hs.on("POST", kUpload).replyLater(
        [this](const tandrel::testing::RecordedRequest&, tandrel::testing::PendingReply reply) {
          held = reply;
        });
  }
  // Returns with the send still running. Waiting for held ensures that the request has reached the
  // server, so a test may use the reply at once.
  tandrel::async::Future<std::optional<std::string>> sendHeld() {
    auto sending = room->sendFileEvent(std::make_shared<MatrixFile>(patterned(10), "a.bin"),
                                       {.txid = "txn1"});
    tandrel::testing::runUntil([&] { return held.has_value(); });
    return sending;
  }
  // Empty until an upload arrives; a further upload would replace the reply kept here.
  std::optional<tandrel::testing::PendingReply> held;
};

TEST_F(FileSendingHeldUploadTest, AnUploadStillRunningIsNoStaleEcho) {
  auto sending = sendHeld();
  // One second more than the send timeout of 60 seconds, past which an echo with no send behind it
  // would count as failed.
  clock.advance(std::chrono::seconds(61));
  // Read again, as reopening the chat does: still sending.
  EXPECT_EQ(storedEcho("txn1")->status, EventStatus::sending);
  // The read before this might set off a change that lands only afterwards. Running the queue
  // brings it out, so the second read would show it.
  tandrel::testing::pumpEventQueue();
  EXPECT_EQ(storedEcho("txn1")->status, EventStatus::sending);

  // Only now does the upload end, and the same send goes on to the message without a second
  // upload.
  held->send(tandrel::testing::Answer::json(200, {{"content_uri", "mxc://localhost/up"}}));
  const auto id = runUntilComplete(sending);
  ASSERT_TRUE(id);
  EXPECT_EQ(uploads().size(), 1u);
  // The event is now stored under the id the server gave it.
  EXPECT_EQ(storedEvent(*id)->status, EventStatus::sent);
}

TEST_F(FileSendingHeldUploadTest, CancellingAnUploadStopsTheSend) {
  auto sending = sendHeld();
  // The cancelling goes through an echo read from the store, as from the message in the chat, and
  // must still reach the send that is running.
  runUntilComplete(storedEcho("txn1")->cancelSend());
  // The upload is never answered in this test, so the send has to end by the cancelling itself. It
  // gives an empty result, not an exception.
  EXPECT_EQ(runUntilComplete(sending), std::nullopt);
  EXPECT_TRUE(sendRequests().empty());
  EXPECT_FALSE(storedEcho("txn1"));
  EXPECT_FALSE(cached(Event::fileCacheUri("txn1")));
  // A cancelled send gives up its place in the room's queue as well.
  EXPECT_TRUE(room->sendQueue.empty());
}

TEST_F(FileSendingTest, TheThumbnailsBlurHashStandsInForMediaWithoutOne) {
  struct Case {
    const char* name;
    std::shared_ptr<MatrixFile> file;
    // An empty optional means that the content must have no BlurHash at all.
    std::optional<std::string> expected;
  };
  // A video or image without a hash takes the thumbnail's, an image with its own keeps it, and a
  // plain file gets none even though it has a thumbnail.
  const Case cases[] = {
      {"video", std::make_shared<MatrixVideoFile>(patterned(500), "clip.mp4", "video/mp4", 40, 30),
       "thumbhash"},
      {"image without its own",
       std::make_shared<MatrixImageFile>(patterned(500), "cat.png", "image/png", 40, 30), "thumbhash"},
      {"image with its own",
       std::make_shared<MatrixImageFile>(patterned(500), "cat.png", "image/png", 40, 30, "ownhash"),
       "ownhash"},
      {"plain file", std::make_shared<MatrixFile>(patterned(500), "doc.pdf", "application/pdf"),
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round has its own transaction id, txn1 to txn4, as echoes and cached bytes are kept by
    // it.
    const auto message = uploadFile(
        c.file, {.txid = "txn" + std::to_string(++n),
                 .thumbnail = std::make_shared<MatrixImageFile>(patterned(50), "t.png", "image/png",
                                                                4, 3, "thumbhash")});
    const auto& info = message.content["info"];
    EXPECT_TRUE(info.contains("thumbnail_url"));
    // Compares presence with expectation, so a hash on the plain file would fail here too.
    EXPECT_EQ(info.contains("xyz.amorgan.blurhash"), c.expected.has_value());
    if (c.expected) EXPECT_EQ(info["xyz.amorgan.blurhash"], *c.expected);
  }
}

// A picture of noise, which compresses badly, as a binary PPM: decoded like
// any image, and scaled and saved as the name's format says.
Bytes noisePicture(int width, int height) {
  // The header gives the format, the size and the highest sample value. For 1000 by 500 it is 16
  // bytes long, and the whole picture has 16 + 1500000 bytes.
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes bytes(header.begin(), header.end());
  // Three bytes a pixel. The cast comes first so that the product is computed as size_t and can't
  // overflow an int.
  const auto pixels = patterned(static_cast<std::size_t>(width) * height * 3, 5);
  // The state of an xorshift generator. It must not start at zero, since shifting and xoring zero
  // gives zero for ever. A fixed start makes the same picture in every run.
  std::uint32_t x = 2463534242u;
  for (auto pixel : pixels) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The cast keeps the lowest eight bits of the mix.
    bytes.push_back(static_cast<std::uint8_t>(x ^ pixel));
  }
  return bytes;
}

TEST_F(FileSendingTest, ImagesGetAThumbnailAndAreShrunkWhenAsked) {
  const auto picture = noisePicture(1000, 500);

  // The thumbnail is made at 800 pixels, with the BlurHash the image lacks.
  const auto plain = uploadFile(std::make_shared<MatrixImageFile>(picture, "cat.png", "image/png"),
                                {.txid = "txn1"});
  ASSERT_TRUE(plain.hasThumbnail);
  const auto& info = plain.content["info"];
  // The file was made without a size, so the width comes from decoding the picture.
  EXPECT_EQ(info["w"], 1000);
  // Both sides shrink by the same factor: 1000 to 800 and 500 to 400.
  EXPECT_EQ(info["thumbnail_info"]["w"], 800);
  EXPECT_EQ(info["thumbnail_info"]["h"], 400);
  // The source bytes are a PPM, but the thumbnail is saved in the format that the file's name
  // gives.
  EXPECT_EQ(info["thumbnail_info"]["mimetype"], "image/png");
  EXPECT_EQ(info["xyz.amorgan.blurhash"], info["thumbnail_info"]["xyz.amorgan.blurhash"]);
  // The picture and its thumbnail, so the shrunk image below is the third upload, at index 2.
  EXPECT_EQ(uploads().size(), 2u);

  // Shrunk below the thumbnail's size, the image goes without one.
  const auto shrunk = uploadFile(std::make_shared<MatrixImageFile>(picture, "cat.png", "image/png"),
                                 {.txid = "txn2", .shrinkImageMaxDimension = 100});
  EXPECT_FALSE(shrunk.hasThumbnail);
  const auto& shrunkInfo = shrunk.content["info"];
  // The longer side is brought to 100, and 500 * 100 / 1000 makes the other 50.
  EXPECT_EQ(shrunkInfo["w"], 100);
  EXPECT_EQ(shrunkInfo["h"], 50);
  EXPECT_EQ(shrunk.content["body"], "cat.png");
  EXPECT_FALSE(shrunkInfo.contains("thumbnail_url"));
  EXPECT_FALSE(shrunkInfo.contains("thumbnail_info"));
  ASSERT_EQ(uploads().size(), 3u);
  // The size stated is that of the bytes uploaded, not of the original picture.
  EXPECT_EQ(shrunkInfo["size"], uploads()[2].body.size());
  EXPECT_LT(uploads()[2].body.size(), picture.size());
}

TEST_F(FileSendingTest, AnImageThatDoesNotDecodeIsSentAsItIs) {
  // A plain byte pattern that only claims to be a PNG. It can be neither shrunk nor given a
  // thumbnail, and neither failure may stop the send.
  const auto bytes = patterned(700);
  const auto message = uploadFile(std::make_shared<MatrixImageFile>(bytes, "cat.png", "image/png"),
                                  {.txid = "txn1", .shrinkImageMaxDimension = 100});
  EXPECT_FALSE(message.hasThumbnail);
  // A single upload, as there is no thumbnail to go with the file.
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body, bytes);
  EXPECT_EQ(message.content["info"]["size"], 700);
}

class EncryptedFileSendingTest : public FileSendingTest {
 protected:
  // Set in the constructor because gtest runs it before any SetUp, so the option is in place by
  // then.
  EncryptedFileSendingTest() { roomOptions.encrypted = true; }
};

TEST_F(EncryptedFileSendingTest, UploadsOnlyCiphertextAndDescribesHowToDecryptIt) {
  // Without this, the upload in an encrypted room fails, as the next test shows.
  standInForEncryption();
  const auto picture = patterned(3000, 3);
  const auto small = patterned(300, 4);
  const auto message = uploadFile(
      std::make_shared<MatrixImageFile>(picture, "cat.png", "image/png", 40, 30),
      {.txid = "txn1", .thumbnail = std::make_shared<MatrixImageFile>(small, "t.png", "image/png", 4, 3)});

  const auto& content = message.content;
  // An encrypted attachment is described by a "file" object in place of the plain "url"; the
  // thumbnail likewise has thumbnail_file in place of thumbnail_url.
  EXPECT_FALSE(content.contains("url"));
  ASSERT_TRUE(content.contains("file"));
  EXPECT_EQ(content["file"]["mimetype"], "image/png");
  EXPECT_EQ(content["file"]["v"], "v2");
  EXPECT_FALSE(content["info"].contains("thumbnail_url"));
  ASSERT_TRUE(content["info"].contains("thumbnail_file"));
  for (const auto& request : uploads()) {
    // Each upload is compared with both plain contents. The fixed name "crypt" keeps the real file
    // name from the server.
    EXPECT_NE(request.body, picture);
    EXPECT_NE(request.body, small);
    EXPECT_EQ(request.query("filename"), "crypt");
  }

  // What was uploaded decrypts to the file and its thumbnail again.
  const Event sent(content, "m.room.message", "$sent", alice.id, timestampFromMilliseconds(1), room);
  // The event is put together by hand from the content alone, so this shows that the content holds
  // all that decryption needs.
  EXPECT_EQ(runUntilComplete(sent.downloadAndDecryptAttachment())->bytes(), picture);
  EXPECT_EQ(runUntilComplete(sent.downloadAndDecryptAttachment({.getThumbnail = true}))->bytes(),
            small);

  // The encryption step was shown on the echo.
  EXPECT_EQ(storedEcho("txn1")->fileSendingStatus(), FileSendingStatus::encrypting);
}

TEST_F(EncryptedFileSendingTest, NothingIsUploadedWithoutEncryption) {
  EXPECT_THROW(uploadFile(std::make_shared<MatrixFile>(patterned(10), "a.bin"), {.txid = "txn1"}),
               Exception);
  // The failure comes before the first request, so the plain bytes never leave the client.
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(storedEcho("txn1")->status, EventStatus::error);
}

TEST(FileSendingStatusTest, ReadsTheStepAnEchoCarries) {
  // Declared before the account, whose database lies in it, and so destroyed after it.
  tandrel::testing::TempDir dir;
  tandrel::testing::TestClient account{dir.file("a.sqlite")};
  const auto room = std::make_shared<Room>("!r:x", account.client());
  // Only the unsigned data varies; the step is read from there and not from the content.
  const auto withStep = [&](json unsignedData) {
    return Event(json::object(), "m.room.message", "txn", "@a:x", timestampFromMilliseconds(1), room,
                 {.unsignedData = std::move(unsignedData)})
        .fileSendingStatus();
  };
  EXPECT_EQ(withStep({{kFileSendingStatusKey, "encrypting"}}), FileSendingStatus::encrypting);
  EXPECT_EQ(withStep({{kFileSendingStatusKey, "uploading"}}), FileSendingStatus::uploading);
  EXPECT_EQ(withStep(json::object()), std::nullopt);
  // The names are matched exactly, including their case.
  EXPECT_EQ(withStep({{kFileSendingStatusKey, "Uploading"}}), std::nullopt);
  // A value that is no string reads as no step instead of throwing a type error.
  EXPECT_EQ(withStep({{kFileSendingStatusKey, 1}}), std::nullopt);
}

}  // namespace
}  // namespace matrix

namespace matrix {
namespace {

using FileMessageTest = FileSendingTest;

TEST_F(FileMessageTest, TheMessageReplacesTheEchoAndTheCachedBytesGo) {
  const auto bytes = patterned(64);
  const auto eventId = runUntilComplete(room->sendFileEvent(
      std::make_shared<MatrixImageFile>(bytes, "cat.png", "image/png", 8, 8),
      {.txid = "txn1",
       .thumbnail = std::make_shared<MatrixImageFile>(patterned(16), "t.png", "image/png", 2, 2)}));
  ASSERT_TRUE(eventId);
  // Just one message request, sent under the transaction id the caller gave.
  ASSERT_EQ(sendRequests().size(), 1u);
  EXPECT_EQ(sendRequests()[0].path, sendPath("txn1"));
  const auto sent = hs.event(*eventId);
  EXPECT_EQ(sent["content"]["msgtype"], "m.image");
  EXPECT_TRUE(sent["content"]["info"].contains("thumbnail_url"));

  // The event is found by its server id from now on, and no longer by the transaction id.
  EXPECT_FALSE(storedEcho("txn1"));
  const auto stored = storedEvent(*eventId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, EventStatus::sent);
  // The upload step belongs to the echo and must not stick to the sent event.
  EXPECT_EQ(stored->fileSendingStatus(), std::nullopt);
  // Once the message is out, no resend can need the bytes, so both cache entries go.
  EXPECT_FALSE(cached(Event::fileCacheUri("txn1")));
  EXPECT_FALSE(cached(Event::thumbnailCacheUri("txn1")));
}

TEST_F(FileMessageTest, AFailedMessageKeepsItsBytesForTheResend) {
  struct Case {
    const char* name;
    tandrel::testing::Answer answer;
    bool passedOn;  // to the caller; else the send gives nothing
  };
  // Both answers refuse the message after the upload has succeeded. They differ in what the caller
  // sees: the first gives an empty result, the second throws. The stored outcome is the same.
  const Case cases[] = {
      {"refused quietly", StatefulHomeserver::error(400, "M_UNKNOWN", "No"), false},
      {"forbidden", StatefulHomeserver::error(403, "M_FORBIDDEN", "Not here"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto txid = "txn" + std::to_string(++n);
    // Only the request for the message fails, so the file and thumbnail uploads go through first.
    hs.failNext("PUT", sendPath(txid), c.answer);
    auto sending = room->sendFileEvent(
        std::make_shared<MatrixFile>(patterned(32), "a.bin"),
        {.txid = txid,
         .thumbnail = std::make_shared<MatrixImageFile>(patterned(16), "t.png", "image/png")});
    if (c.passedOn) {
      EXPECT_THROW(runUntilComplete(sending), MatrixException);
    } else {
      EXPECT_EQ(runUntilComplete(sending), std::nullopt);
    }
    // Whatever the caller was told, the echo is marked as failed and both sets of bytes stay for a
    // resend.
    EXPECT_EQ(storedEcho(txid)->status, EventStatus::error);
    EXPECT_EQ(cached(Event::fileCacheUri(txid)), patterned(32));
    EXPECT_EQ(cached(Event::thumbnailCacheUri(txid)), patterned(16));
  }
}


TEST_F(FileMessageTest, AFileWhoseUploadFailedIsSentAgainFromItsCachedBytes) {
  // Fails one upload only, so the resend's upload gets through.
  hs.failNext("POST", kUpload, StatefulHomeserver::error(400, "M_UNKNOWN", "No"));
  EXPECT_THROW(runUntilComplete(room->sendFileEvent(
                   std::make_shared<MatrixFile>(patterned(48), "a.bin"),
                   {.txid = "txn1", .extraContent = json{{"m.mentions", json::object()}}})),
               MatrixException);
  const auto failed = storedEcho("txn1");
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->status, EventStatus::error);
  // The upload never gave a URL, so this echo can't simply be sent again as it stands: the file
  // has to be uploaded first.
  ASSERT_FALSE(failed->content.contains("url"));

  const auto eventId = runUntilComplete(failed->sendAgain());
  ASSERT_TRUE(eventId);
  ASSERT_EQ(uploads().size(), 2u);
  // The first upload is at index 0. The second has the same bytes, which can come only from the
  // cache, as the caller's file object is not passed to sendAgain.
  EXPECT_EQ(uploads()[1].body, patterned(48));
  const auto sent = hs.event(*eventId);
  EXPECT_EQ(sent["content"]["body"], "a.bin");
  // The mentions were given only to the first send and came back through the echo's unsigned data.
  EXPECT_EQ(sent["content"]["m.mentions"], json::object());
  EXPECT_TRUE(sent["content"].contains("url"));
  EXPECT_FALSE(storedEcho("txn1"));
  EXPECT_FALSE(cached(Event::fileCacheUri("txn1")));
}

TEST_F(FileMessageTest, AFileWhoseBytesAreGoneIsCancelledOnResend) {
  hs.failNext("POST", kUpload, StatefulHomeserver::error(400, "M_UNKNOWN", "No"));
  EXPECT_THROW(runUntilComplete(room->sendFileEvent(
                   std::make_shared<MatrixFile>(patterned(48), "a.bin"), {.txid = "txn1"})),
               MatrixException);
  // Takes the bytes away while the failed echo stays, so the echo refers to a file that no longer
  // exists.
  runUntilComplete(store->deleteFile(Event::fileCacheUri("txn1")));
  const auto failed = storedEcho("txn1");
  ASSERT_TRUE(failed);
  // Reading the cache alone changes nothing.
  EXPECT_THROW(runUntilComplete(failed->_getCachedFile()), Exception);
  EXPECT_TRUE(storedEcho("txn1"));

  try {
    runUntilComplete(failed->sendAgain());
    ADD_FAILURE() << "the resend went through";
  } catch (const Exception& e) {
    // The exact text is checked, so another failure on the way can't pass for this one.
    EXPECT_STREQ(e.what(), "Can not try to send again. File is no longer cached.");
  }
  // Here the echo is removed, as it could never be sent, and no second upload was tried.
  EXPECT_FALSE(storedEcho("txn1"));
  EXPECT_EQ(uploads().size(), 1u);
}

}  // namespace
}  // namespace matrix
