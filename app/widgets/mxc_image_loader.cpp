/*
 * Turns a picture source into a decoded picture and signals when what is shown changes. set() ends
 * the previous source's work and looks for a decoded picture in the cache; failing that, start()
 * runs load() in a fresh cancellation scope once the loader is visible. load() takes the bytes
 * from the cache or from fetch() and passes them to the decode queue. Its outcomes go through
 * show(), which drops repeats.
 */
#include "app/widgets/mxc_image_loader.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <utility>

#include "app/utils/matrix_sdk_extensions/client_download_content_extension.hpp"
#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/matrix_file.hpp"

namespace tandrel::app {
namespace {

constexpr auto kRetryDelay = std::chrono::seconds(2);

// Compares by ids, so another Event object for the same event counts as equal and does not restart
// a load. Two nulls are equal; a null and an event are not.
bool sameEvent(const std::shared_ptr<const matrix::Event>& a, const std::shared_ptr<const matrix::Event>& b) {
  if (!a || !b) return a == b;
  return a->eventId == b->eventId && a->roomId == b->roomId;
}

std::optional<int> devicePixels(std::optional<double> logical, double scale) {
  if (!logical) return std::nullopt;
  // lround rounds halves away from zero: 25 logical pixels at scale 1.5 are 37.5, so 38.
  return static_cast<int>(std::lround(*logical * scale));
}

}  // namespace

bool MxcImageSource::operator==(const MxcImageSource& other) const {
  return uri == other.uri && sameEvent(event, other.event) && isThumbnail == other.isThumbnail &&
         animated == other.animated && cacheKey == other.cacheKey && cacheRoomId == other.cacheRoomId &&
         client == other.client && width == other.width && height == other.height && fit == other.fit;
}

MxcImageLoader::MxcImageLoader(ImageDecodeQueue& queue, MxcImageCache& cache) : queue_(queue), cache_(cache) {}

MxcImageLoader::~MxcImageLoader() { scope_.reset(); }

DecodeRequest MxcImageLoader::requestFor(const MxcImageSource& source, double scale) {
  // A missing side becomes 0, which fetch() turns back into no size at all.
  return {.width = devicePixels(source.width, scale).value_or(0),
          .height = devicePixels(source.height, scale).value_or(0),
          .fit = source.fit,
          .lowQuality = source.isThumbnail};
}

void MxcImageLoader::set(MxcImageSource source, double scale) {
  const auto request = requestFor(source, scale);
  // The request is compared too, since a new scale can change the pixel size of an unchanged
  // source.
  if (hasSource_ && source == source_ && request == request_) return;
  // Ends the old load before the fields change, so a late answer for the old source cannot reach
  // show().
  scope_.reset();
  hasSource_ = true;
  started_ = false;
  source_ = std::move(source);
  request_ = request;
  ownBytes_ = nullptr;
  if (source_.cacheKey) {
    const auto room = source_.cacheRoomId.value_or("");
    if (auto picture = cache_.picture(room, *source_.cacheKey, request_)) {
      started_ = true;
      show(State::picture, std::move(picture));
      return;
    }
  }
  // Nothing to wait for: the placeholder at once.
  const bool mxc = source_.uri && source_.uri->scheme() == "mxc";
  if (!mxc && !source_.event) {
    started_ = true;
    show(State::placeholder, nullptr);
    return;
  }
  if (visible_) start();
}

void MxcImageLoader::setVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  ticket_->setUrgent(visible);
  if (!visible) return;
  // Emptied before completing, so one completer is never completed twice, and a load that waits
  // again gets a new one.
  if (auto completer = std::exchange(becameVisible_, std::nullopt)) completer->complete();
  // Starts only a source that was not dealt with yet; a load already under way goes on by itself.
  if (hasSource_ && !started_) start();
}

void MxcImageLoader::start() {
  started_ = true;
  scope_ = std::make_unique<async::CancellationScope>();
  // The lambda copies source and request, and load() takes them by value, so a later set() cannot
  // alter what a running load reads.
  scope_->spawn([this, source = source_, request = request_]() { return load(source, request); });
}

void MxcImageLoader::show(State state, std::shared_ptr<const DecodedImage> picture) {
  if (state == state_ && picture == picture_) return;
  state_ = state;
  picture_ = std::move(picture);
  changed_.emit();
}

async::Future<void> MxcImageLoader::untilVisible() {
  if (visible_) co_return;
  // The load is the one waiter.
  becameVisible_.emplace();
  co_await becameVisible_->future();
}

async::Future<std::shared_ptr<const matrix::Bytes>> MxcImageLoader::fetch(const MxcImageSource& source,
                                                                         const DecodeRequest& request) {
  auto client = source.client;
  if (!client && source.event) {
    if (auto room = source.event->room()) client = room->client().shared_from_this();
  }
  // Null ends the load with the placeholder. As started_ stays true, setting the same source or
  // becoming visible again does not retry it.
  if (!client || !client->isLogged()) co_return nullptr;
  // A pass repeats only after one of the two empty handlers; the waits stand below the try because
  // C++ allows no co_await inside a handler.
  while (true) {
    try {
      ++downloads_;
      if (source.uri) {
        auto bytes = co_await downloadMxcCached(
            client, *source.uri, source.isThumbnail, source.animated,
            request.width > 0 ? std::optional<double>(request.width) : std::nullopt,
            request.height > 0 ? std::optional<double>(request.height) : std::nullopt);
        co_return std::make_shared<const matrix::Bytes>(std::move(bytes));
      }
      const auto& event = *source.event;
      const bool thumbnail = source.isThumbnail && event.hasThumbnail();
      const auto type = event.messageType();
      if (!thumbnail && type != "m.image" && type != "m.sticker") {
        matrix::Logs::instance().e("Event of type " + type + " has no thumbnail!");
      }
      auto file = co_await event.downloadAndDecryptAttachment({.getThumbnail = thumbnail});
      if (!file || matrix::msgTypeFromMime(file->mimeType()) != "m.image") co_return nullptr;
      co_return std::make_shared<const matrix::Bytes>(file->bytes());
    } catch (const matrix::MatrixException& error) {
      matrix::Logs::instance().d("Unable to load image", error.what());
      co_return nullptr;
    } catch (const matrix::HttpClientException&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
    // Network or file trouble: again in 2 s, while the picture is visible.
    co_await untilVisible();
    co_await async::delay(kRetryDelay);
    // The picture may have been hidden during the delay.
    co_await untilVisible();
  }
}

async::Future<void> MxcImageLoader::load(MxcImageSource source, DecodeRequest request) {
  const auto room = source.cacheRoomId.value_or("");
  std::shared_ptr<const matrix::Bytes> bytes =
      source.cacheKey ? cache_.bytes(room, *source.cacheKey) : ownBytes_;
  if (!bytes) {
    bytes = co_await fetch(source, request);
    if (!bytes) {
      show(State::placeholder, nullptr);
      co_return;
    }
    if (source.cacheKey) {
      // Stored before decoding, so another size of the same picture can do without a second
      // download, even if this decode fails.
      cache_.storeBytes(room, *source.cacheKey, bytes);
    } else {
      ownBytes_ = bytes;
    }
  }
  if (bytes->empty()) {
    show(State::placeholder, nullptr);
    co_return;
  }
  try {
    auto picture = co_await queue_.decode(bytes, request, ticket_);
    if (source.cacheKey) cache_.storePicture(room, *source.cacheKey, request, picture);
    show(State::picture, std::move(picture));
  } catch (const ImageRenderException& error) {
    matrix::Logs::instance().d("Unable to render mxc image", error.what());
    show(State::broken, nullptr);
  }
}

}  // namespace tandrel::app
