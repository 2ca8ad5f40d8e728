#pragma once

// Where every media picture of the app is decoded: on worker threads, a few
// at a time, pictures on screen before the others. A list of 500 avatars
// thus never has 500 threads at once, and the first screen is not kept
// waiting behind rows nobody sees.

#include <cstddef>
#include <list>
#include <memory>

#include "app/widgets/decoded_image.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

class ImageDecodeQueue {
 public:
  // What a requester changes while its picture waits.
  class Ticket {
   public:
    // On screen: goes before every picture that is not.
    void setUrgent(bool urgent) { urgent_ = urgent; }
    bool urgent() const { return urgent_; }

   private:
    bool urgent_ = true;
  };

  explicit ImageDecodeQueue(std::size_t maxRunning = 3);
  ~ImageDecodeQueue();
  ImageDecodeQueue(const ImageDecodeQueue&) = delete;
  ImageDecodeQueue& operator=(const ImageDecodeQueue&) = delete;

  // The one the app's pictures share.
  static ImageDecodeQueue& shared();

  // The picture (or its ImageRenderException). Dropping the future of a
  // picture that has not started takes it out of the queue.
  async::Future<std::shared_ptr<const DecodedImage>> decode(std::shared_ptr<const matrix::Bytes> bytes,
                                                            DecodeRequest request,
                                                            std::shared_ptr<const Ticket> ticket = nullptr);

  std::size_t running() const { return running_; }
  std::size_t waiting() const { return waiting_.size(); }
  // Decodes started since the queue was made.
  std::size_t started() const { return started_; }

 private:
  struct Job;
  void pump();
  async::Future<void> run(std::shared_ptr<Job> job);

  std::size_t maxRunning_;
  std::size_t running_ = 0;
  std::size_t started_ = 0;
  std::list<std::shared_ptr<Job>> waiting_;
  // Work in flight holds this weakly: a queue gone before it ends is not touched.
  std::shared_ptr<ImageDecodeQueue*> self_;
};

}  // namespace tandrel::app
