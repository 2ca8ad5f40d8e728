/*
 * Decodes pictures in the background with a limit on how many run together. A request joins the
 * waiting list and pump starts jobs while there is room; each run gives its place back when its
 * decode ends, with a picture or an error, and pumps again.
 */
#include "app/widgets/image_decode_queue.hpp"

#include <algorithm>
#include <utility>

#include "matrix/src/utils/async/background.hpp"

namespace tandrel::app {

struct ImageDecodeQueue::Job {
  std::shared_ptr<const matrix::Bytes> bytes;
  DecodeRequest request;
  std::shared_ptr<const Ticket> ticket;
  async::Completer<std::shared_ptr<const DecodedImage>> completer;

  bool urgent() const { return !ticket || ticket->urgent(); }
};

// A limit of 0 becomes 1, as pump would otherwise start nothing.
ImageDecodeQueue::ImageDecodeQueue(std::size_t maxRunning)
    : maxRunning_(std::max<std::size_t>(1, maxRunning)), self_(std::make_shared<ImageDecodeQueue*>(this)) {}

ImageDecodeQueue::~ImageDecodeQueue() { *self_ = nullptr; }

ImageDecodeQueue& ImageDecodeQueue::shared() {
  static auto* queue = new ImageDecodeQueue();
  return *queue;
}

async::Future<std::shared_ptr<const DecodedImage>> ImageDecodeQueue::decode(
    std::shared_ptr<const matrix::Bytes> bytes, DecodeRequest request, std::shared_ptr<const Ticket> ticket) {
  auto job = std::make_shared<Job>(Job{std::move(bytes), request, std::move(ticket), {}});
  auto future = job->completer.future();
  // The job's own completer keeps the callback, so a strong pointer in it would keep the job alive
  // through itself.
  std::weak_ptr<Job> weak = job;
  job->completer.onDropped([this, self = std::weak_ptr(self_), weak] {
    auto alive = self.lock();
    if (!alive || !*alive) return;
    waiting_.remove_if([&](const std::shared_ptr<Job>& waiting) { return waiting == weak.lock(); });
  });
  waiting_.push_back(std::move(job));
  pump();
  return future;
}

void ImageDecodeQueue::pump() {
  while (running_ < maxRunning_ && !waiting_.empty()) {
    // Tickets are read at this moment, so a picture scrolled into sight while waiting overtakes
    // the rest; equals start in the order they came.
    auto next = std::find_if(waiting_.begin(), waiting_.end(), [](const auto& job) { return job->urgent(); });
    if (next == waiting_.end()) next = waiting_.begin();
    auto job = std::move(*next);
    waiting_.erase(next);
    ++running_;
    ++started_;
    // In the root zone: the page that asked may close, the queue's count may not stop.
    async::Zone::root()->run([&] { async::spawn(run(std::move(job))); });
  }
}

async::Future<void> ImageDecodeQueue::run(std::shared_ptr<Job> job) {
  auto self = self_;
  try {
    auto image = co_await async::runInBackground(
        [bytes = job->bytes, request = job->request] { return decodeImage(*bytes, request); });
    job->completer.complete(std::move(image));
  } catch (...) {
    job->completer.completeError(std::current_exception());
  }
  // The destructor nulls what self points to, so after it the members below must not be touched.
  if (!*self) co_return;
  --running_;
  pump();
}

}  // namespace tandrel::app
