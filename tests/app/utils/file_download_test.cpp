// Downloads of attachments against the StatefulHomeserver's media: names on
// disk, streaming with progress, cancelling, failures, and saving to where
// the user chooses.

#include "app/utils/file_download.hpp"

#include <gtest/gtest.h>
#include <sigc++/connection.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "app/utils/matrix_sdk_extensions/localized_body.hpp"
#include "app/widgets/upload_overlay.hpp"
#include "l10n/l10n_languages.hpp"
#include "matrix/encryption/utils/encrypted_file.hpp"
#include "tests/support/media_room_test.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/test_files.hpp"

namespace tandrel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::runUntil;
using testing::runUntilComplete;

// The content depends on the position: i * 31 alone would repeat after 256 bytes, and i / 251
// shifts it as the index grows, which helps to show pieces lost, doubled or swapped. Byte 1 is 31;
// byte 251 is 7781 + 1 = 7782, cut to eight bits: 102.
matrix::Bytes patterned(std::size_t size) {
  matrix::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

std::vector<fs::path> filesUnder(const fs::path& folder) {
  std::vector<fs::path> found;
  // A folder that does not exist counts as empty, since the iterator would throw on it. Only
  // regular files are collected, so an empty result can still leave empty folders behind.
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found.push_back(entry.path());
  }
  return found;
}

// The client's HTTP with time passing while each piece of a body arrives,
// as it does over a real network, and the loop going idle between pieces.
class SlowBodies : public matrix::HttpClient {
 public:
  SlowBodies(std::shared_ptr<matrix::HttpClient> inner, async::FakeClock& clock) : inner_(std::move(inner)), clock_(clock) {}
  async::Future<matrix::StreamedResponse> send(matrix::HttpRequest request) override {
    auto response = co_await inner_->send(std::move(request));
    // Only the body is replaced; the rest of the response passes through as the inner client gave
    // it.
    response.body = std::make_shared<Body>(std::move(response.body), clock_);
    co_return response;
  }

 private:
  struct Body : matrix::HttpBodyStream {
    Body(std::shared_ptr<matrix::HttpBodyStream> inner, async::FakeClock& clock) : inner(std::move(inner)), clock(clock) {}
    async::Future<std::optional<matrix::Bytes>> read() override {
      // Time moves before the piece is awaited, so each read takes 30 ms on the fake clock, the
      // last one that finds the end included.
      clock.advance(std::chrono::milliseconds(30));
      auto chunk = co_await inner->read();
      // An idle source of low priority runs when nothing more urgent is ready, so the piece is
      // held back until the loop has dealt with its other work.
      async::Completer<void> idle;
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer data) -> gboolean {
            // Takes back the copy allocated for the idle source and frees it after completing the
            // future. The source has to be removed afterwards, as a second call would get a
            // pointer already freed.
            std::unique_ptr<async::Completer<void>> done(static_cast<async::Completer<void>*>(data));
            done->complete();
            return G_SOURCE_REMOVE;
          },
          new async::Completer<void>(idle), nullptr);
      co_await idle.future();
      co_return chunk;
    }
    std::shared_ptr<matrix::HttpBodyStream> inner;
    // A reference, so the clock must outlive the bodies that are still being read.
    async::FakeClock& clock;
  };
  std::shared_ptr<matrix::HttpClient> inner_;
  async::FakeClock& clock_;
};

class FileDownloadTest : public testing::MediaRoomTest {
 protected:
  void SetUp() override {
    MediaRoomTest::SetUp();
    // The folder is a static setting shared by all downloads, so TearDown has to take it back or a
    // later test would write into this test's folder.
    FileDownload::setDownloadsFolder(downloadsFolder);
  }
  void TearDown() override {
    FileDownload::setDownloadsFolder(std::nullopt);
    MediaRoomTest::TearDown();
  }

  // An event of its own id each time: the registry lives as long as the
  // program.
  matrix::Event event(json content, std::optional<std::string> id = std::nullopt) {
    // Static, so the numbers go on from one test to the next instead of starting again at
    // $download1.
    static int counter = 0;
    return matrix::Event(std::move(content), "m.room.message", id.value_or("$download" + std::to_string(++counter)),
                         alice.id, matrix::timestampFromMilliseconds(1), room);
  }
  // The bytes are uploaded first, as the event needs the address the server gives them. With the
  // default info the event names no size.
  matrix::Event fileEvent(const matrix::Bytes& bytes, json info = json::object()) {
    return event({{"msgtype", "m.file"}, {"body", "data.bin"}, {"url", hs.uploadMedia(bytes)}, {"info", info}});
  }
  // Drives the loop with time moving, so progress is told as it comes.
  void runWithTime(const std::function<bool()>& done) {
    // runUntil asks its condition repeatedly, and each time it asks, another 150 ms pass on the
    // fake clock.
    runUntil([&] {
      clock.advance(std::chrono::milliseconds(150));
      return done();
    });
  }
  // Waits until the run of `download` is over.
  void finish(FileDownload& download) {
    // A failed download ends here without throwing as well, so callers have to look at state()
    // afterwards. get() passes on an exception only if the run itself ended with one.
    auto started = download.start();
    runWithTime([&] { return started.isDone(); });
    started.get();
  }

  fs::path downloadsFolder = dir.path() / "downloads";
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<const l10n::L10n> l10n = std::make_shared<const l10n::L10nEn>();
};

TEST_F(FileDownloadTest, NamesOnDiskAreSafeAndTheTypeComesFromTheInfoOrTheName) {
  struct Case {
    json content;
    std::string fileName;
    std::string mimeType;
  };
  const std::vector<Case> cases = {
      {{{"body", "a/b:c?.txt"}}, "a_b_c_.txt", "text/plain"},
      {{{"body", "."}}, "file", "application/octet-stream"},
      {{{"body", ".."}}, "file", "application/octet-stream"},
      {{{"body", "   "}}, "file", "application/octet-stream"},
      {{{"body", "caption"}, {"filename", "photo.png"}}, "photo.png", "image/png"},
      {{{"body", "x.png"}, {"info", {{"mimetype", "image/webp"}}}}, "x.png", "image/webp"},
  };
  // The slash, the colon and the question mark each become an underscore: a/b:c?.txt gives
  // a_b_c_.txt. The names . and .. would mean a folder and its parent, so they fall back to file,
  // as blanks do. A filename goes before the body, and a type in the info before the one the
  // ending suggests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.dump());
    // Built directly because the cases share one event ID, for which of() would hand back the
    // download of an earlier case.
    auto download = std::make_shared<FileDownload>(event(c.content, "$names"));
    EXPECT_EQ(download->fileName(), c.fileName);
    EXPECT_EQ(download->mimeType(), c.mimeType);
    // The event ID names the folder, with its $ turned into an underscore, so files of the same
    // name from different events do not collide.
    EXPECT_EQ(download->targetFile(), downloadsFolder / "_names" / c.fileName);
    EXPECT_EQ(download->partialFile(), downloadsFolder / "_names" / (c.fileName + ".part"));
  }
  const std::string longId = "$" + std::string(100, 'x') + ":example.org";
  FileDownload longOne(event({{"body", "f"}}, longId));
  // The ID is cut to 80 characters: the $ as an underscore and 79 of the 100 x, so the server part
  // falls away.
  EXPECT_EQ(longOne.targetFile().parent_path().filename().string(), "_" + std::string(79, 'x'));
}

// Larger than the media cache takes: streamed to the disk, the progress
// told as it comes, the file whole and private once done.
TEST_F(FileDownloadTest, ALargeFileStreamsToThePartialFileWithProgressAndBecomesTheTarget) {
  const auto bytes = patterned(12'000'000);
  // Set before the start, so that the download's request already goes through the slow client.
  client->httpClient = std::make_shared<SlowBodies>(client->httpClient, clock);
  auto download = FileDownload::of(fileEvent(bytes, {{"size", bytes.size()}}));
  std::vector<double> progress;
  bool onDiskAsReceived = true;
  sigc::connection heard = download->signal_changed().connect([&] {
    // The signal also tells of other states; only figures given during the run are collected.
    if (download->state() != DownloadState::running || !download->progress()) return;
    progress.push_back(*download->progress());
    // What came is on the disk already, not in a buffer.
    std::error_code error;
    // The form with an error code does not throw if the partial file has been moved away between
    // the signal and this look.
    const auto onDisk = fs::file_size(download->partialFile(), error);
    // (Once whole, the partial file becomes the target.)
    if (!error) onDiskAsReceived = onDiskAsReceived && onDisk == static_cast<std::uintmax_t>(download->received());
  });
  auto started = download->start();
  // The download is listed as running right after start(), before the loop has turned.
  EXPECT_EQ(FileDownload::running().size(), 1u);
  runWithTime([&] { return started.isDone(); });

  EXPECT_EQ(download->state(), DownloadState::done);
  EXPECT_EQ(download->finishedFile(), download->targetFile());
  EXPECT_EQ(readFile(download->targetFile()), matrix::toText(bytes));
  EXPECT_EQ(filesUnder(downloadsFolder), std::vector<fs::path>{download->targetFile()}) << "no partial file is left";
  struct stat status {};
  ASSERT_EQ(stat(download->targetFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(FileDownload::running().empty());
  EXPECT_EQ(download->progress(), 1.0);
  // Told while it ran, and in order.
  ASSERT_FALSE(progress.empty());
  // Sorted figures show that progress never went back, and a first one below 1.0 shows that it was
  // told before the end.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LT(progress.front(), 1.0);
  EXPECT_TRUE(onDiskAsReceived);
  // The slot refers to local variables of this test, while the registry keeps the download beyond
  // it, so the connection has to be cut here.
  heard.disconnect();
}

TEST_F(FileDownloadTest, ASmallFileIsKeptAcrossRunsAndFetchedAgainWhenDeleted) {
  const auto bytes = patterned(5000);
  const auto e = fileEvent(bytes, {{"size", bytes.size()}});
  auto download = FileDownload::of(e);
  finish(*download);
  ASSERT_EQ(download->state(), DownloadState::done);
  EXPECT_EQ(readFile(download->targetFile()), matrix::toText(bytes));
  // of() gives the same object for the same event. To play a later run of the program, the next
  // step therefore builds a FileDownload of its own.
  EXPECT_EQ(FileDownload::of(e), download);

  // The next run of the program finds it without asking the server.
  const auto before = downloads();
  FileDownload nextRun(e);
  nextRun.checkCache();
  EXPECT_EQ(nextRun.state(), DownloadState::done);
  EXPECT_EQ(downloads(), before);

  fs::remove(download->targetFile());
  // The state still says done from the first run, so ensure() must look at the disk and fetch the
  // file again.
  runUntilComplete(download->ensure());
  EXPECT_EQ(readFile(download->targetFile()), matrix::toText(bytes));
}

TEST_F(FileDownloadTest, CancelRemovesThePartialFileAndALaterStartBeginsAfresh) {
  const auto bytes = patterned(30'000'000);
  auto download = FileDownload::of(fileEvent(bytes));
  auto started = download->start();
  // Waits for the first bytes, so that the cancel strikes in the middle of the body with a partial
  // file on the disk.
  runUntil([&] { return download->received() > 0; });
  ASSERT_TRUE(fs::exists(download->partialFile()));
  ASSERT_LT(download->received(), static_cast<std::int64_t>(bytes.size())) << "the body takes several reads";

  // cancel() has to do its work before it returns: the state, the count, the file and the list are
  // checked without letting the loop run.
  download->cancel();
  EXPECT_EQ(download->state(), DownloadState::idle);
  EXPECT_EQ(download->received(), 0);
  EXPECT_FALSE(fs::exists(download->partialFile()));
  EXPECT_TRUE(FileDownload::running().empty());
  runUntilComplete(started);  // the cancelled run's awaiters are let go
  // Whatever the stopped run still had coming changes nothing.
  for (int i = 0; i < 20; ++i) {
    clock.advance(std::chrono::milliseconds(150));
    testing::pumpEventQueue();
  }
  EXPECT_EQ(download->state(), DownloadState::idle);
  EXPECT_TRUE(filesUnder(downloadsFolder).empty());
  // The download is passed as a parameter because a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object. Unlike the awaiters of start(), which are
  // simply let go, those of ensure() get an exception when the run is cancelled, as they were
  // promised a file.
  EXPECT_THROW(runUntilComplete([](std::shared_ptr<FileDownload> d) -> async::Future<void> {
                 auto run = d->ensure();
                 d->cancel();
                 co_await std::move(run);
               }(download)),
               std::runtime_error);

  finish(*download);
  EXPECT_EQ(download->state(), DownloadState::done);
  // The exact size shows that nothing from the cancelled runs was left in front of the new bytes.
  EXPECT_EQ(fs::file_size(download->targetFile()), bytes.size());
}

TEST_F(FileDownloadTest, AMissingFileFailsTheRunAndIsLogged) {
  auto download = FileDownload::of(
      event({{"msgtype", "m.file"}, {"body", "gone.txt"}, {"url", "mxc://localhost/missing"}}));
  finish(*download);
  EXPECT_EQ(download->state(), DownloadState::failed);
  const auto warnings = logs.titles(matrix::Level::warning);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Unable to download file"), warnings.end());
  EXPECT_FALSE(fs::exists(download->targetFile()));
  // Where start() leaves the failure in the state, ensure() throws it at its caller.
  EXPECT_THROW(runUntilComplete(download->ensure()), std::runtime_error);
}

TEST_F(FileDownloadTest, ALargeEncryptedFileIsDecryptedFromTheDiskAndABadOneLeavesNothing) {
  const auto plaintext = patterned(11'000'000);
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    auto encrypted = runUntilComplete(matrix::encryptFile(plaintext));
    // The bit is flipped after encryption, so the hash written into the file's JSON still belongs
    // to the undamaged data and cannot match what is downloaded.
    if (damaged) encrypted.data[5'000'000] ^= 1;
    const auto url = hs.uploadMedia(encrypted.data);
    auto download = FileDownload::of(event({{"msgtype", "m.file"},
                                            {"body", "secret.bin"},
                                            {"file", encrypted.toFileJson(url, "application/octet-stream")}}));
    finish(*download);
    if (damaged) {
      EXPECT_EQ(download->state(), DownloadState::failed);
      EXPECT_FALSE(fs::exists(download->targetFile()));
    } else {
      ASSERT_EQ(download->state(), DownloadState::done);
      EXPECT_EQ(readFile(download->targetFile()), matrix::toText(plaintext));
      EXPECT_FALSE(fs::exists(download->partialFile()));
    }
  }
}

TEST_F(FileDownloadTest, SavingWritesWhereTheUserChoseAndNowhereElse) {
  const auto bytes = patterned(3000);
  auto download = FileDownload::of(fileEvent(bytes));
  const auto chosen = dir.path() / "chosen";
  fs::create_directories(chosen);
  // Queues two answers: the first save dialog picks mine.bin and the second is cancelled. Each
  // save() below uses up one of them.
  dialogs->saveHere(chosen / "mine.bin").pressCancel();

  EXPECT_EQ(runUntilComplete(download->save(*dialogs, *l10n)), chosen / "mine.bin");
  EXPECT_EQ(readFile(chosen / "mine.bin"), matrix::toText(bytes));
  EXPECT_EQ(filesUnder(chosen), std::vector<fs::path>{chosen / "mine.bin"});
  // The download stays in its own folder beside the saved copy, and neither folder holds a
  // leftover partial file.
  EXPECT_EQ(filesUnder(downloadsFolder), std::vector<fs::path>{download->targetFile()});
  struct stat status {};
  ASSERT_EQ(stat((chosen / "mine.bin").c_str(), &status), 0);
  // 0111 gathers the execute bits of owner, group and others.
  EXPECT_EQ(status.st_mode & 0111, 0u) << "a saved file is never executable";
  EXPECT_EQ(dialogs->asked()[0].title, "Save file");
  EXPECT_EQ(dialogs->asked()[0].suggestedName, "data.bin");

  // A cancelled dialog gives no path rather than an error, and nothing new is written.
  EXPECT_EQ(runUntilComplete(download->save(*dialogs, *l10n)), std::nullopt);
  EXPECT_EQ(filesUnder(chosen).size(), 1u);
}

TEST_F(FileDownloadTest, AnEventTellsItsSizeAndItsUploadStep) {
  // 1000 bytes make 1.0 KB, so the step is 1000 and not 1024. The size has to be a whole number in
  // the JSON: text and fractions give none, like a missing info.
  EXPECT_EQ(LocalizedBody::sizeString(event({{"body", "a"}, {"info", {{"size", 1000}}}})), "1.0 KB");
  EXPECT_EQ(LocalizedBody::sizeString(event({{"body", "a"}, {"info", {{"size", "1000"}}}})), std::nullopt);
  EXPECT_EQ(LocalizedBody::sizeString(event({{"body", "a"}, {"info", {{"size", 1.5}}}})), std::nullopt);
  EXPECT_EQ(LocalizedBody::sizeString(event({{"body", "a"}})), std::nullopt);

  const auto withStatus = [&](matrix::EventStatus status, std::optional<json> unsignedData = {}) {
    return matrix::Event({{"msgtype", "m.image"}, {"body", "a.png"}}, "m.room.message", "$phase", alice.id,
                         matrix::timestampFromMilliseconds(1), room,
                         {.status = status, .unsignedData = std::move(unsignedData)});
  };
  // An event being sent without a step in its unsigned data counts as making its thumbnail. Once
  // it is sent or has failed, there is no step to show.
  EXPECT_EQ(uploadPhase(withStatus(matrix::EventStatus::sending)), matrix::FileSendingStatus::generatingThumbnail);
  EXPECT_EQ(uploadPhase(withStatus(matrix::EventStatus::sending, json{{matrix::kFileSendingStatusKey, "uploading"}})),
            matrix::FileSendingStatus::uploading);
  EXPECT_EQ(uploadPhase(withStatus(matrix::EventStatus::sent)), std::nullopt);
  EXPECT_EQ(uploadPhase(withStatus(matrix::EventStatus::error)), std::nullopt);
}

TEST_F(FileDownloadTest, SavingSeveralTellsTheOneSavedTheCountOrTheLastError) {
  const auto chosen = dir.path() / "chosen";
  fs::create_directories(chosen);
  // Made anew on each call, so the events get IDs of their own and do not share a download.
  const auto good = [&] { return fileEvent(patterned(100)); };
  const auto bad = [&] { return event({{"msgtype", "m.file"}, {"body", "x"}, {"url", "mxc://localhost/missing"}}); };
  struct Case {
    const char* name;
    std::vector<matrix::Event> events;
    // How many save dialogs get an answer: one for each file that can be downloaded, and none for
    // the failing ones.
    int saves;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"the second fails", {good(), bad()}, 1, "File has been saved at " + (chosen / "0.bin").string()},
      {"both fail", {bad(), bad()}, 0, "The download did not finish"},
      {"both succeed", {good(), good()}, 2, "2 files saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbering starts again with each case, so the last case saves over the 0.bin of the
    // first.
    for (int i = 0; i < c.saves; ++i) dialogs->saveHere(chosen / (std::to_string(i) + ".bin"));
    std::vector<std::optional<std::string>> shown;
    auto saving = FileDownload::saveAll(*dialogs, l10n, c.events,
                                        [&](std::optional<std::string> text, std::chrono::milliseconds) {
                                          shown.push_back(std::move(text));
                                        });
    runWithTime([&] { return saving.isDone(); });
    saving.get();
    // Two messages are expected whatever the outcome: the one shown while waiting, then the
    // result. The result is searched for the expected part, so words around it do not matter. One
    // file saved outweighs a failure beside it.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "Loading… Please wait.");
    EXPECT_NE(shown[1]->find(c.told), std::string::npos) << *shown[1];
  }
}

}  // namespace
}  // namespace tandrel::app
