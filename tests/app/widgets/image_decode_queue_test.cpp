/*
 * Drives a decode queue given a limit of one, so that requests compete for a single slot, and
 * checks through its counters and the order of completion who gets it and who leaves.
 */
#include "app/widgets/image_decode_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/async_test.hpp"
#include "tests/support/test_images.hpp"

namespace tandrel::app {
namespace {

TEST(ImageDecodeQueueTest, DecodesAFewAtOnceAndPicturesOnScreenFirst) {
  ImageDecodeQueue queue(1);
  auto png = std::make_shared<const matrix::Bytes>(testing::pngBytes(64, 64));
  std::vector<std::string> done;
  auto track = [&](std::string name, std::shared_ptr<ImageDecodeQueue::Ticket> ticket) {
    // The inner lambda captures nothing: its arguments are kept in the coroutine's frame, while
    // captures would die with this temporary closure at the first suspension.
    return [](ImageDecodeQueue& q, std::shared_ptr<const matrix::Bytes> bytes, std::string name,
              std::shared_ptr<ImageDecodeQueue::Ticket> ticket, std::vector<std::string>& done) -> async::Future<void> {
      auto picture = co_await q.decode(bytes, {.width = 16, .height = 16}, ticket);
      EXPECT_EQ(picture->width, 16);
      done.push_back(name);
    }(queue, png, std::move(name), std::move(ticket), done);
  };
  auto hidden = std::make_shared<ImageDecodeQueue::Ticket>();
  hidden->setUrgent(false);
  auto later = std::make_shared<ImageDecodeQueue::Ticket>();
  later->setUrgent(false);
  auto first = track("first", nullptr);
  auto offScreen = track("off screen", hidden);
  auto scrolledIn = track("scrolled in", later);
  // "first" took the one slot when it was called, so the other two wait.
  EXPECT_EQ(queue.running(), 1u);
  EXPECT_EQ(queue.waiting(), 2u);
  // Raised while already waiting, this request overtakes "off screen", which was queued before it.
  later->setUrgent(true);
  testing::runUntil([&] { return done.size() == 3; });
  EXPECT_EQ(done, (std::vector<std::string>{"first", "scrolled in", "off screen"}));
}

TEST(ImageDecodeQueueTest, APictureNobodyWaitsForAnyMoreLeavesTheQueue) {
  ImageDecodeQueue queue(1);
  auto png = std::make_shared<const matrix::Bytes>(testing::pngBytes(8, 8));
  auto running = queue.decode(png, {});
  { auto dropped = queue.decode(png, {}); }
  // The block's end destroyed the second future, which withdrew its request before any decode
  // began.
  EXPECT_EQ(queue.waiting(), 0u);
  testing::runUntilComplete(running);
  EXPECT_EQ(queue.started(), 1u);
}

}  // namespace
}  // namespace tandrel::app
