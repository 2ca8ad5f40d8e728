#pragma once

// What an MxcImage shows, without GTK: it finds the bytes (shared memory
// cache, then the client's file cache, then the server), has them decoded
// by the decode queue at the size shown, and says when that changed.
//
//   MxcImageLoader loader;
//   loader.signal_changed().connect([&] { widget.queue_draw(); });
//   loader.set({.uri = avatarUrl, .cacheKey = key, .client = client, .width = 44, .height = 44}, scale);
//   loader.setVisible(true);   // only visible pictures load
//
// Setting the same source again does nothing; a new source keeps showing
// the old picture until the new one is there. Network and file errors are
// retried every 2 s while the picture is visible; a Matrix error answer
// ends the attempt with the placeholder; bytes that cannot be decoded give
// the broken state.

#include <sigc++/signal.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/widgets/decoded_image.hpp"
#include "app/widgets/image_decode_queue.hpp"
#include "app/widgets/mxc_image_cache.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/utils/async/cancellation_scope.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

struct MxcImageSource {
  std::optional<matrix::Uri> uri;
  // An event with an attachment, instead of a URI.
  std::shared_ptr<const matrix::Event> event;
  bool isThumbnail = true;
  bool animated = false;
  // Without a key the bytes stay with this loader.
  std::optional<std::string> cacheKey;
  std::optional<std::string> cacheRoomId;
  // Without one the event's room's client.
  std::shared_ptr<matrix::Client> client;
  // Logical pixels.
  std::optional<double> width;
  std::optional<double> height;
  ImageFit fit = ImageFit::cover;

  bool operator==(const MxcImageSource& other) const;
};

class MxcImageLoader {
 public:
  enum class State { placeholder, picture, broken };

  explicit MxcImageLoader(ImageDecodeQueue& queue = ImageDecodeQueue::shared(),
                          MxcImageCache& cache = MxcImageCache::shared());
  ~MxcImageLoader();
  MxcImageLoader(const MxcImageLoader&) = delete;
  MxcImageLoader& operator=(const MxcImageLoader&) = delete;

  // `scale`: device pixels per logical pixel.
  void set(MxcImageSource source, double scale = 1.0);
  // Inside the visible part of the window.
  void setVisible(bool visible);
  bool visible() const { return visible_; }

  State state() const { return state_; }
  // Set in the picture state.
  const std::shared_ptr<const DecodedImage>& picture() const { return picture_; }
  const MxcImageSource& source() const { return source_; }
  // Emitted when state or picture changed.
  sigc::signal<void()>& signal_changed() { return changed_; }

  // Downloads started (first tries and retries) since the loader was made.
  std::size_t downloads() const { return downloads_; }

  // The request sizes for a source at a scale: logical size times the
  // scale, to the nearest whole pixel.
  static DecodeRequest requestFor(const MxcImageSource& source, double scale);

 private:
  async::Future<void> load(MxcImageSource source, DecodeRequest request);
  async::Future<std::shared_ptr<const matrix::Bytes>> fetch(const MxcImageSource& source,
                                                           const DecodeRequest& request);
  async::Future<void> untilVisible();
  void show(State state, std::shared_ptr<const DecodedImage> picture);
  void start();

  ImageDecodeQueue& queue_;
  MxcImageCache& cache_;
  MxcImageSource source_;
  DecodeRequest request_;
  bool hasSource_ = false;
  bool started_ = false;
  bool visible_ = false;
  State state_ = State::placeholder;
  std::shared_ptr<const DecodedImage> picture_;
  // Bytes of a source without a cache key.
  std::shared_ptr<const matrix::Bytes> ownBytes_;
  std::shared_ptr<ImageDecodeQueue::Ticket> ticket_ = std::make_shared<ImageDecodeQueue::Ticket>();
  std::optional<async::Completer<void>> becameVisible_;
  std::size_t downloads_ = 0;
  sigc::signal<void()> changed_;
  // Last: the work of one source ends before what it uses, and with a new source.
  std::unique_ptr<async::CancellationScope> scope_;
};

}  // namespace tandrel::app
