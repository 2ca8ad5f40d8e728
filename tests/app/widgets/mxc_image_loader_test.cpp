// Media pictures against the stateful homeserver: where the bytes come
// from, what a failure leaves on screen, and what a list that sets its rows
// again and again costs.

#include "app/widgets/mxc_image_loader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/utils/matrix_sdk_extensions/client_download_content_extension.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/media_room_test.hpp"
#include "tests/support/test_images.hpp"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using State = MxcImageLoader::State;

// Runs image loaders against a homeserver that records its requests, and judges them by what they
// cost: media requests at the server, downloads by the loader, decodes started by the queue and
// changes signalled. A typical test uploads bytes, makes a loader visible, sets a source and runs
// the event loop until the state leaves the placeholder. Retries hang on the test clock, which the
// tests advance by hand.
class MxcImageLoaderTest : public testing::MediaRoomTest {
 protected:
  // Requests for media of any kind.
  std::size_t mediaRequests() {
    std::size_t count = 0;
    for (const auto& request : hs.scripted().requests()) {
      if (request.path.find("/download/") != std::string::npos ||
          request.path.find("/thumbnail/") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }
  // Gives the size of each thumbnail request in the order the server got them. A missing parameter
  // leaves nothing after the equals sign, so a wrong request fails the comparison instead of
  // throwing.
  std::vector<std::string> thumbnailQueries() {
    std::vector<std::string> queries;
    for (const auto& request : hs.scripted().requests()) {
      if (request.path.find("/thumbnail/") == std::string::npos) continue;
      queries.push_back("w=" + request.query("width").value_or("") + " h=" + request.query("height").value_or(""));
    }
    return queries;
  }
  // A square source, with the size in screen units before scaling. Tests with several pictures
  // pass a key of their own, because the same key and size can be answered from memory.
  MxcImageSource avatar(const std::string& mxc, double size = 40, std::optional<std::string> key = "key") {
    return {.uri = matrix::Uri::parse(mxc), .cacheKey = key, .client = client, .width = size, .height = size};
  }
  // A refused load stays at the placeholder, so the log is how a test learns that it is over.
  bool logged(const std::string& title) {
    for (const auto& event : logs.events()) {
      if (event.title == title) return true;
    }
    return false;
  }
  // Fits a first load only: with a picture already shown the condition holds from the start, and a
  // load that ends at the placeholder does not meet it.
  void untilSettled(MxcImageLoader& loader) {
    testing::runUntil([&] { return loader.state() != State::placeholder; });
  }

  // Each test its own memory cache and queue, as if the program just started.
  MxcImageCache cache;
  ImageDecodeQueue queue;
};

// Tells network, file cache and memory apart by counts: the media requests stay at 1 after the
// first load, and the decode count stays put for the third.
TEST_F(MxcImageLoaderTest, ASecondLoadReadsTheFileCacheAndAThirdTheMemory) {
  const auto mxc = hs.uploadMedia(testing::pngBytes(8, 8), "image/png");
  {
    MxcImageLoader first(queue, cache);
    first.setVisible(true);
    first.set(avatar(mxc));
    untilSettled(first);
    ASSERT_EQ(first.state(), State::picture);
    // The picture has the width of 40 that was asked for, not the 8 pixels of the uploaded file.
    EXPECT_EQ(first.picture()->width, 40);
  }
  EXPECT_EQ(mediaRequests(), 1u);

  // A new run of the program: nothing in memory, the file cache has it.
  MxcImageCache restarted;
  // The queue is the same but the memory cache is empty, so only the file cache can save a
  // request.
  MxcImageLoader second(queue, restarted);
  second.setVisible(true);
  second.set(avatar(mxc));
  untilSettled(second);
  EXPECT_EQ(second.state(), State::picture);
  EXPECT_EQ(mediaRequests(), 1u);

  // Same key and size in the same run: drawn at once, nothing decoded again.
  const auto decoded = queue.started();
  MxcImageLoader third(queue, restarted);
  // This loader is not made visible and the loop does not run, so the memory must answer inside
  // set() itself.
  third.set(avatar(mxc));
  EXPECT_EQ(third.state(), State::picture) << "before it is even visible";
  EXPECT_EQ(third.picture(), second.picture());
  EXPECT_EQ(queue.started(), decoded);
}

TEST_F(MxcImageLoaderTest, ThumbnailsAreAskedForAtTheSizeOnScreenInDevicePixels) {
  const auto mxc = hs.uploadMedia(testing::pngBytes(8, 8), "image/png");
  struct Case {
    double size;
    double scale;
    std::string query;
  };
  // The query is size times scale in whole pixels: 40.4 at 1.0 comes down to 40, 44 at 2.0 gives
  // 88 and 30 at 1.5 gives 45.
  const std::vector<Case> cases = {{40.4, 1.0, "w=40 h=40"}, {44, 2.0, "w=88 h=88"}, {30, 1.5, "w=45 h=45"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MxcImageLoader loader(queue, cache);
    loader.setVisible(true);
    // Each case has its own key, so none can be drawn from what an earlier one left in memory.
    loader.set(avatar(mxc, cases[i].size, "key" + std::to_string(i)), cases[i].scale);
    untilSettled(loader);
    ASSERT_EQ(thumbnailQueries().size(), i + 1);
    EXPECT_EQ(thumbnailQueries().back(), cases[i].query);
  }
}

TEST_F(MxcImageLoaderTest, TheSameSourceAgainStartsNothingAndANewOneReplacesThePictureOnceItArrived) {
  const auto red = hs.uploadMedia(testing::pngBytes(8, 8, 0xff0000ff), "image/png");
  const auto blue = hs.uploadMedia(testing::pngBytes(8, 8, 0x0000ffff), "image/png");
  MxcImageLoader loader(queue, cache);
  // Counts the signals: 1 after red, still 1 after fifty repeats, 2 after blue. A placeholder
  // shown in between would make it 3.
  int changes = 0;
  loader.signal_changed().connect([&] { ++changes; });
  loader.setVisible(true);
  loader.set(avatar(red, 40, red));
  untilSettled(loader);
  const auto redPicture = loader.picture();
  for (int i = 0; i < 50; ++i) loader.set(avatar(red, 40, red));
  testing::pumpEventQueue();
  EXPECT_EQ(loader.downloads(), 1u);
  EXPECT_EQ(changes, 1);

  loader.set(avatar(blue, 40, blue));
  EXPECT_EQ(loader.picture(), redPicture) << "the old picture stays until the new one is there";
  // Waits for another picture, since the state is already picture and untilSettled would not wait.
  testing::runUntil([&] { return loader.picture() != redPicture; });
  EXPECT_EQ(loader.state(), State::picture);
  EXPECT_EQ(changes, 2) << "no placeholder in between";
}

TEST_F(MxcImageLoaderTest, NetworkTroubleIsRetriedEveryTwoSecondsOnlyWhileVisible) {
  const auto mxc = hs.uploadMedia(testing::pngBytes(8, 8), "image/png");
  // Versions are known; the media request finds nobody listening.
  testing::runUntilComplete(client->authenticatedMediaSupported());
  client->homeserver = matrix::Uri::parse("http://127.0.0.1:1");
  MxcImageLoader loader(queue, cache);
  loader.setVisible(true);
  loader.set(avatar(mxc));
  // The retry timer must exist before the clock moves, or the advance would not count towards it.
  // After that 1900 ms fall short of the two seconds, and 100 ms more complete them.
  testing::runUntil([&] { return clock.pendingTimers() > 0; });
  EXPECT_EQ(loader.downloads(), 1u);
  clock.advance(1900ms);
  EXPECT_EQ(loader.downloads(), 1u);
  clock.advance(100ms);
  // The second attempt must have failed as well and set its timer before the loader is hidden.
  testing::runUntil([&] { return loader.downloads() == 2 && clock.pendingTimers() > 0; });

  loader.setVisible(false);  // scrolled out of sight
  // A timer still pending from before comes due here, and it must not start a download while the
  // loader is out of sight.
  clock.advance(2s);
  testing::pumpEventQueue();
  clock.advance(10s);
  testing::pumpEventQueue();
  EXPECT_EQ(loader.downloads(), 2u);
  EXPECT_EQ(loader.state(), State::placeholder);

  client->homeserver = hs.homeserver();
  loader.setVisible(true);
  testing::pumpEventQueue();
  // Either way of resuming passes, at once on becoming visible or two seconds later, as long as
  // the total is 3 downloads.
  clock.advance(2s);
  untilSettled(loader);
  EXPECT_EQ(loader.state(), State::picture);
  EXPECT_EQ(loader.downloads(), 3u);
}

TEST_F(MxcImageLoaderTest, AServerRefusalKeepsThePlaceholderWithoutRetries) {
  MxcImageLoader loader(queue, cache);
  loader.setVisible(true);
  loader.set(avatar("mxc://localhost/missing"));
  testing::runUntil([&] { return logged("Unable to load image"); });
  // Ten seconds would hold five retries at two seconds each, yet the download count must stay at
  // 1.
  clock.advance(10s);
  testing::pumpEventQueue();
  EXPECT_EQ(loader.state(), State::placeholder);
  EXPECT_EQ(loader.downloads(), 1u);
}

TEST_F(MxcImageLoaderTest, NothingIsAskedWithoutAnMxcUriOrASignedInClient) {
  const auto mxc = hs.uploadMedia(testing::pngBytes(8, 8), "image/png");
  std::vector<MxcImageSource> sources = {{.client = client, .width = 40},
                                         avatar("https://localhost/a.png"),
                                         avatar(mxc)};
  // The URI is a valid one here, so the client that is not signed in is the only reason left for
  // asking nothing.
  sources[2].client = std::make_shared<matrix::Client>("signed out", store);
  for (auto& source : sources) {
    MxcImageLoader loader(queue, cache);
    loader.setVisible(true);
    loader.set(source);
    testing::pumpEventQueue();
    EXPECT_EQ(loader.state(), State::placeholder);
  }
  EXPECT_EQ(mediaRequests(), 0u);
}

TEST_F(MxcImageLoaderTest, ALoaderOutOfSightStartsNothingUntilItIsSeen) {
  const auto mxc = hs.uploadMedia(testing::pngBytes(8, 8), "image/png");
  MxcImageLoader loader(queue, cache);
  loader.set(avatar(mxc));
  testing::pumpEventQueue();
  EXPECT_EQ(mediaRequests(), 0u);
  // Becoming visible is enough to start the load; the source set earlier is not set again.
  loader.setVisible(true);
  untilSettled(loader);
  EXPECT_EQ(loader.state(), State::picture);
}

TEST_F(MxcImageLoaderTest, DataThatIsNoPictureGivesTheBrokenState) {
  // These bytes arrive but cannot be drawn, which ends as broken, while a refusal by the server
  // keeps the placeholder. The last case unpacks to 64 MiB of zeros.
  const std::vector<std::pair<std::string, matrix::Bytes>> cases = {
      {"gzip JSON without \"v\"", testing::gzipText(R"({"layers": []})")},
      {"text", matrix::Bytes{'h', 'i'}},
      {"a gzip bomb", testing::gzipBytes(matrix::Bytes(64 * 1024 * 1024, 0))},
  };
  for (const auto& [name, bytes] : cases) {
    MxcImageLoader loader(queue, cache);
    loader.setVisible(true);
    // The case name is the cache key, which keeps the cases apart in memory.
    loader.set(avatar(hs.uploadMedia(bytes), 40, name));
    untilSettled(loader);
    EXPECT_EQ(loader.state(), State::broken) << name;
  }
  EXPECT_TRUE(logged("Unable to render mxc image"));
}

TEST_F(MxcImageLoaderTest, GzipLottieJsonPlaysAsAnAnimation) {
  MxcImageLoader loader(queue, cache);
  loader.setVisible(true);
  auto source = avatar(hs.uploadMedia(testing::gzipText(testing::lottieSquare())), 64);
  source.fit = ImageFit::contain;
  loader.set(source);
  untilSettled(loader);
  ASSERT_EQ(loader.state(), State::picture);
  EXPECT_TRUE(loader.picture()->animated());
  EXPECT_EQ(loader.picture()->frames.size(), 10u);
  // Ten frames of 100 ms make one second in all.
  EXPECT_EQ(loader.picture()->frameDuration, 100ms);
}

}  // namespace
}  // namespace tandrel::app
