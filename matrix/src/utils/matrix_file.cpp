/*
 * Guesses the MIME type of a file's bytes, builds the file object that matches it, and decodes,
 * scales and re-encodes images through gdk-pixbuf. Type lookup asks the content first and the name
 * second, and the major type then selects the image, video, audio or plain class. Both image paths
 * go through one decoder, which limits the pixel count, may shrink while decoding and applies the
 * orientation tag. Thumbnails come either from a supplied background implementation or from the
 * inline resize, and the source file picks up its own dimensions on the way. Each info() starts
 * from the base object and appends the media fields that are set.
 */
#include "matrix/src/utils/matrix_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "matrix/encryption/utils/encrypted_file.hpp"
#include "matrix/src/utils/blur_hash.hpp"
#include "matrix/src/utils/native_implementations.hpp"

namespace matrix {
namespace {

// The fallback when no type is known. Both lookups below also treat it as no answer, so a vague
// guess from the content still lets the name decide.
constexpr std::string_view kOctetStream = "application/octet-stream";
// Magic numbers sit at the start; scanning more only slows down big files.
constexpr std::size_t kSniffLength = 4096;
// A few hundred bytes of PNG can declare gigapixels; refuse before the
// decoder allocates them (about 512 MiB of RGBA).
constexpr std::int64_t kMaxDecodedPixels = std::int64_t{1} << 27;
// In the BlurHash format, 4 by 3 components give a 28-character string: 6 for the header and
// average colour, then 2 for each of the other 11 components.
constexpr int kBlurHashComponentsX = 4;
constexpr int kBlurHashComponentsY = 3;

// Strings handed out by GLib come from its own allocator, so they must go back through g_free and
// not delete.
struct GFreeDeleter {
  void operator()(void* pointer) const { g_free(pointer); }
};
using GString = std::unique_ptr<char, GFreeDeleter>;

// Drops one reference instead of destroying the object, so a pixbuf that is also held elsewhere
// lives on. unique_ptr skips the deleter for null, which g_object_unref would not accept.
struct ObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, ObjectDeleter>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, ObjectDeleter>;

// Changes A to Z only, whatever the locale, and leaves bytes of multi-byte UTF-8 characters as
// they are.
std::string asciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(static_cast<char>(c))); });
  return lower;
}

// "dir/a.png" gives "a.png", a name without "/" is returned whole, and "dir/" gives an empty
// string.
std::string baseName(std::string_view name) {
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Passes no file name to GIO, so the answer rests on the bytes alone. An uncertain guess counts as
// none, which leaves the decision to the extension.
std::optional<std::string> sniffContent(const Bytes& content) {
  if (content.empty()) return std::nullopt;
  gboolean uncertain = FALSE;
  GString type(g_content_type_guess(nullptr, content.data(), std::min(content.size(), kSniffLength),
                                    &uncertain));
  if (!type || uncertain) return std::nullopt;
  const std::string_view found(type.get());
  // "Looks like text" is a guess over the whole buffer, not a magic number:
  // ciphertext can pass it by chance.
  if (found == "text/plain" || found == kOctetStream) return std::nullopt;
  return std::string(found);
}

// Cutting the directories off first keeps a dot in a folder from counting: "a.b/file" has no
// extension and yields nothing. Lower case makes "PHOTO.JPG" match as "photo.jpg" does. The
// uncertain flag is ignored here, because a guess made from a name alone is the best there is at
// this point.
std::optional<std::string> typeFromName(std::string_view fileName) {
  const std::string lower = asciiLower(baseName(fileName));
  if (lower.find('.') == std::string::npos) return std::nullopt;
  gboolean uncertain = FALSE;
  GString type(g_content_type_guess(lower.c_str(), nullptr, 0, &uncertain));
  if (!type || std::string_view(type.get()) == kOctetStream) return std::nullopt;
  return std::string(type.get());
}

// A decoded image, turned as its orientation tag says.
struct DecodedImage {
  PixbufPtr pixbuf;
  int originalWidth = 0;   // after orientation
  int originalHeight = 0;
};

// Longer side `maxDimension`, the other following the aspect ratio.
std::pair<int, int> scaledSize(int width, int height, int maxDimension) {
  // Both sides must be positive, as the longer one is the divisor. With a limit of 800, 4000x3000
  // becomes 800x600. For 1x5000 the width comes to 0.16 and rounds to 0, so it is raised to 1 to
  // keep a valid image size. The product is taken in double, where it cannot overflow an int.
  if (height > width) {
    const auto scaled = std::lround(static_cast<double>(width) * maxDimension / height);
    return {static_cast<int>(std::max<long>(1, scaled)), maxDimension};
  }
  const auto scaled = std::lround(static_cast<double>(height) * maxDimension / width);
  return {maxDimension, static_cast<int>(std::max<long>(1, scaled))};
}

// Shared between decodeImage and its size callback. Width and height are those stored in the file,
// before scaling and turning, and stay 0 if the loader never reports a size.
struct LoadState {
  std::optional<int> maxDimension;
  int width = 0;
  int height = 0;
  bool tooLarge = false;
};

// Runs inside the loader's write or close call, once the header is read and before the pixels are
// decoded, which is the moment at which a size can still be refused or changed.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* state = static_cast<LoadState*>(data);
  state->width = width;
  state->height = height;
  // The product needs 64 bits, since two large int sides would overflow. 16384x8192 is exactly the
  // limit and passes; one more row is refused.
  if (static_cast<std::int64_t>(width) * height > kMaxDecodedPixels) {
    state->tooLarge = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);  // makes the loader give up
    return;
  }
  // Scaling while decoding lets JPEG skip most of the work. Turning by the
  // orientation tag later keeps the longer side, so the size is the same.
  if (state->maxDimension && std::max(width, height) > *state->maxDimension) {
    const auto [w, h] = scaledSize(width, height, *state->maxDimension);
    gdk_pixbuf_loader_set_size(loader, w, h);
  }
}

// Decodes the whole buffer, shrinking to maxDimension when one is given, and returns the turned
// pixels. The original sizes describe the full image even when the pixels were shrunk, so callers
// can report them and derive the target size from them. Throws ImageDecodeException on failure.
DecodedImage decodeImage(const Bytes& bytes, std::optional<int> maxDimension) {
  LoaderPtr loader(gdk_pixbuf_loader_new());
  LoadState state{maxDimension};
  // The callback writes into this stack variable, so it has to stay in scope while the loader is
  // written and closed.
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &state);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error);
  // A loader is always closed, even after a failed write.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  std::string message = error ? error->message : "not an image";
  g_clear_error(&error);
  // Tested before the general failure, because refusing the size makes the loader fail too and its
  // own message would hide the real reason.
  if (state.tooLarge) {
    throw ImageDecodeException("Image of " + std::to_string(state.width) + "x" +
                               std::to_string(state.height) + " pixels is too large to decode");
  }
  // The loader owns this pixbuf; the extra reference taken below keeps it alive on its own.
  GdkPixbuf* borrowed = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || borrowed == nullptr) {
    throw ImageDecodeException("Unable to decode image: " + message);
  }
  // Asking the loader for its animation below may replace its pixbuf.
  const PixbufPtr held(GDK_PIXBUF(g_object_ref(borrowed)));
  GdkPixbuf* loaded = held.get();
  // The loader's scaled pixbuf may not carry the orientation option; the
  // unscaled one from the animation does.
  const char* orientation = gdk_pixbuf_get_option(loaded, "orientation");
  if (orientation == nullptr) {
    if (GdkPixbufAnimation* animation = gdk_pixbuf_loader_get_animation(loader.get())) {
      if (GdkPixbuf* still = gdk_pixbuf_animation_get_static_image(animation)) {
        // The string belongs to the still image, which the loader holds, so it may be used as long
        // as the loader exists.
        orientation = gdk_pixbuf_get_option(still, "orientation");
      }
    }
  }
  DecodedImage image;
  // Tags 5 to 8 turn the image by a quarter, swapping its sides.
  const int tag = orientation != nullptr ? std::atoi(orientation) : 1;
  const bool turned = tag >= 5 && tag <= 8;
  // The callback saw the stored size. An image stored as 4000x3000 with tag 6 is therefore
  // reported as 3000x4000.
  image.originalWidth = turned ? state.height : state.width;
  image.originalHeight = turned ? state.width : state.height;
  if (orientation != nullptr && gdk_pixbuf_get_option(loaded, "orientation") == nullptr) {
    // Carry the tag over so that the library applies it.
    PixbufPtr copy(gdk_pixbuf_copy(loaded));
    if (!copy) throw ImageDecodeException("Out of memory decoding image");
    gdk_pixbuf_set_option(copy.get(), "orientation", orientation);
    image.pixbuf.reset(gdk_pixbuf_apply_embedded_orientation(copy.get()));
  } else {
    // The call returns a reference of its own even when nothing has to be turned, so image.pixbuf
    // can own the result in either case.
    image.pixbuf.reset(gdk_pixbuf_apply_embedded_orientation(loaded));
  }
  if (!image.pixbuf) throw ImageDecodeException("Out of memory decoding image");
  if (state.width <= 0 || state.height <= 0) {
    // A loader that never announced its size did not scale either.
    image.originalWidth = gdk_pixbuf_get_width(image.pixbuf.get());
    image.originalHeight = gdk_pixbuf_get_height(image.pixbuf.get());
  }
  return image;
}

// The view borrows the pixels, so the pixbuf must outlive the encoding. Rows can be padded: five
// RGB pixels fill 15 bytes while the next row may start at byte 16, hence the row stride is passed
// separately.
std::string blurHashOf(GdkPixbuf* pixbuf) {
  RgbImageView view;
  view.pixels = gdk_pixbuf_read_pixels(pixbuf);
  view.width = gdk_pixbuf_get_width(pixbuf);
  view.height = gdk_pixbuf_get_height(pixbuf);
  view.rowStride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  view.channels = gdk_pixbuf_get_n_channels(pixbuf);
  return encodeBlurHash(view, kBlurHashComponentsX, kBlurHashComponentsY);
}

// The name of a gdk-pixbuf format that writes files with this extension.
std::optional<std::string> writerFor(std::string_view fileName) {
  // Only the text after the last dot counts, so "photo.backup.JPG" looks for a writer of "jpg".
  const std::string lower = asciiLower(fileName);
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = lower.substr(dot + 1);
  std::optional<std::string> found;
  GSList* formats = gdk_pixbuf_get_formats();
  // The search ends through the loop condition instead of a return, so the extension array and the
  // list are freed on the successful path too.
  for (GSList* item = formats; item != nullptr && !found; item = item->next) {
    auto* format = static_cast<GdkPixbufFormat*>(item->data);
    if (!gdk_pixbuf_format_is_writable(format)) continue;
    char** extensions = gdk_pixbuf_format_get_extensions(format);
    for (char** e = extensions; e != nullptr && *e != nullptr; ++e) {
      if (extension == *e) {
        GString name(gdk_pixbuf_format_get_name(format));
        found = name.get();
        break;
      }
    }
    g_strfreev(extensions);
  }
  // The list nodes belong to the caller but the formats in them to gdk-pixbuf, so just the nodes
  // are freed.
  g_slist_free(formats);
  return found;
}

}  // namespace

// Content wins over the name: PNG bytes called "a.txt" are still an image.
std::optional<std::string> lookupMimeType(std::string_view fileName, const Bytes& content) {
  if (auto sniffed = sniffContent(content)) return sniffed;
  return typeFromName(fileName);
}

// The slash is part of each prefix, so a bare "image" falls through to "m.file".
std::string msgTypeFromMime(std::string_view mimeType) {
  const std::string lower = asciiLower(mimeType);
  if (lower.starts_with("image/")) return "m.image";
  if (lower.starts_with("video/")) return "m.video";
  if (lower.starts_with("audio/")) return "m.audio";
  return "m.file";
}

MatrixFile::MatrixFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType)
    : bytes_(std::move(bytes)), name_(baseName(name)) {
  if (mimeType && !mimeType->empty()) {
    mimeType_ = std::move(*mimeType);
  } else {
    // Reads the members, not the parameters: the bytes have already been moved into bytes_, and
    // name_ holds the shortened name.
    mimeType_ = lookupMimeType(name_, bytes_).value_or(std::string(kOctetStream));
  }
}

// The type is looked up before the bytes are moved away, and is handed to the constructor so that
// it need not search again.
std::shared_ptr<MatrixFile> MatrixFile::fromMimeType(Bytes bytes, std::string_view name) {
  auto mimeType = lookupMimeType(baseName(name), bytes).value_or(std::string(kOctetStream));
  const std::string msgType = msgTypeFromMime(mimeType);
  if (msgType == "m.image") return std::make_shared<MatrixImageFile>(std::move(bytes), name, mimeType);
  if (msgType == "m.video") return std::make_shared<MatrixVideoFile>(std::move(bytes), name, mimeType);
  if (msgType == "m.audio") return std::make_shared<MatrixAudioFile>(std::move(bytes), name, mimeType);
  return std::make_shared<MatrixFile>(std::move(bytes), name, mimeType);
}

// Derived here from the MIME type, while the media classes return a fixed value. An image object
// thus stays "m.image" even if its MIME type is unknown.
std::string MatrixFile::msgType() const { return msgTypeFromMime(mimeType_); }

// The ordered JSON type keeps insertion order. Subclasses call this first and append, so these two
// keys lead in every kind of file.
nlohmann::ordered_json MatrixFile::info() const {
  nlohmann::ordered_json info;
  info["mimetype"] = mimeType_;
  info["size"] = size();
  return info;
}

// Dimensions and hash are stored as given; nothing is read from the bytes here.
MatrixImageFile::MatrixImageFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType,
                                 std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                                 std::optional<std::string> blurhash)
    : MatrixFile(std::move(bytes), name, std::move(mimeType)),
      width(width),
      height(height),
      blurhash(std::move(blurhash)) {}

// Unset values leave their key out instead of sending null.
nlohmann::ordered_json MatrixImageFile::info() const {
  auto info = MatrixFile::info();
  if (width) info["w"] = *width;
  if (height) info["h"] = *height;
  if (blurhash) info["xyz.amorgan.blurhash"] = *blurhash;
  return info;
}

std::optional<MatrixImageFileResizedResponse> MatrixImageFile::resizeImplementation(
    const MatrixImageFileResizeArguments& arguments) {
  if (arguments.maxDimension <= 0) throw std::invalid_argument("maxDimension must be positive");
  DecodedImage image = decodeImage(arguments.bytes, arguments.maxDimension);
  // The target comes from the full original size, not from the decoded pixels, so rounding done
  // during decoding does not add up.
  const auto [width, height] =
      scaledSize(image.originalWidth, image.originalHeight, arguments.maxDimension);
  // Needed when the decoder did not scale to the target, for instance when enlarging: 400x300 with
  // a limit of 800 becomes 800x600.
  if (gdk_pixbuf_get_width(image.pixbuf.get()) != width ||
      gdk_pixbuf_get_height(image.pixbuf.get()) != height) {
    image.pixbuf.reset(gdk_pixbuf_scale_simple(image.pixbuf.get(), width, height, GDK_INTERP_BILINEAR));
    if (!image.pixbuf) throw ImageDecodeException("Out of memory scaling image");
  }
  // Looked up after decoding, so bytes that are no image throw even if the extension has no
  // encoder either.
  const auto writer = writerFor(arguments.fileName);
  if (!writer) return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(image.pixbuf.get(), &buffer, &length, writer->c_str(), &error, nullptr)) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw ImageDecodeException("Unable to encode image: " + message);
  }
  MatrixImageFileResizedResponse response;
  response.bytes.assign(reinterpret_cast<const std::uint8_t*>(buffer),
                        reinterpret_cast<const std::uint8_t*>(buffer) + length);
  // The encoder allocated this buffer with GLib; the response holds its own copy by now.
  g_free(buffer);
  response.width = width;
  response.height = height;
  response.mimeType = typeFromName(arguments.fileName);
  response.originalWidth = image.originalWidth;
  response.originalHeight = image.originalHeight;
  // Every caller asks for it, and it costs little at thumbnail size.
  response.blurhash = blurHashOf(image.pixbuf.get());
  return response;
}

// Decodes at full size, as no limit is passed, so width and height are the real ones after
// turning. Unlike the resize, it reports undecodable or too large images as an empty result, and
// it leaves the MIME type and original sizes unset.
std::optional<MatrixImageFileResizedResponse> MatrixImageFile::calcMetadataImplementation(
    const Bytes& bytes) {
  std::optional<DecodedImage> image;
  try {
    image = decodeImage(bytes, std::nullopt);
  } catch (const ImageDecodeException&) {
    return std::nullopt;
  }
  MatrixImageFileResizedResponse response;
  response.bytes = bytes;
  response.width = gdk_pixbuf_get_width(image->pixbuf.get());
  response.height = gdk_pixbuf_get_height(image->pixbuf.get());
  response.blurhash = blurHashOf(image->pixbuf.get());
  return response;
}

// Falls back to the full image when no thumbnail results, while a decoding exception passes
// through to the caller.
tandrel::async::Future<MatrixImageFile> MatrixImageFile::shrink(Bytes bytes, std::string name, int maxDimension,
                                                       std::shared_ptr<NativeImplementations> native) {
  auto image = std::make_shared<MatrixImageFile>(std::move(bytes), name);
  auto thumbnail = co_await generateThumbnail(image, maxDimension, std::move(native));
  if (thumbnail) co_return std::move(*thumbnail);
  co_return std::move(*image);
}

// Takes its shared pointers by value so that the file and the implementation stay alive while the
// coroutine is suspended. Without an implementation the decoding runs right here, on the calling
// thread.
tandrel::async::Future<std::optional<MatrixImageFile>> generateThumbnail(std::shared_ptr<MatrixImageFile> file,
                                                                int dimension,
                                                                std::shared_ptr<NativeImplementations> native) {
  MatrixImageFileResizeArguments arguments{file->bytes(), dimension, file->name(), true};
  std::optional<MatrixImageFileResizedResponse> result;
  if (native) {
    result = co_await native->shrinkImage(std::move(arguments));
  } else {
    result = MatrixImageFile::resizeImplementation(arguments);
  }
  if (!result) co_return std::nullopt;
  // Values already set by the caller are kept. This comes before the size check, so the file
  // learns its dimensions even when the thumbnail is then dropped.
  if (!file->width && result->originalWidth) file->width = *result->originalWidth;
  if (!file->height && result->originalHeight) file->height = *result->originalHeight;
  // The inline resize cannot exceed the limit, but another implementation may return a larger
  // image, which would be no thumbnail.
  if (result->width > dimension || result->height > dimension) co_return std::nullopt;
  // The thumbnail keeps the file's name. If the result carries no MIME type, the constructor looks
  // it up from the new bytes.
  co_return MatrixImageFile(std::move(result->bytes), file->name(), result->mimeType, result->width,
                            result->height, result->blurhash);
}

MatrixVideoFile::MatrixVideoFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType,
                                 std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                                 std::optional<std::chrono::milliseconds> duration)
    : MatrixFile(std::move(bytes), name, std::move(mimeType)), width(width), height(height), duration(duration) {}

nlohmann::ordered_json MatrixVideoFile::info() const {
  auto info = MatrixFile::info();
  if (width) info["w"] = *width;
  if (height) info["h"] = *height;
  // Sent as whole milliseconds, so 1.5 seconds become 1500.
  if (duration) info["duration"] = static_cast<std::int64_t>(duration->count());
  return info;
}

MatrixAudioFile::MatrixAudioFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType,
                                 std::optional<std::chrono::milliseconds> duration)
    : MatrixFile(std::move(bytes), name, std::move(mimeType)), duration(duration) {}

nlohmann::ordered_json MatrixAudioFile::info() const {
  auto info = MatrixFile::info();
  if (duration) info["duration"] = static_cast<std::int64_t>(duration->count());
  return info;
}

// The name has no extension to go by, so unless the bytes happen to match a known signature the
// type is "application/octet-stream".
std::shared_ptr<MatrixFile> toMatrixFile(const EncryptedFile& file) {
  return MatrixFile::fromMimeType(file.data, "crypt");
}

}  // namespace matrix
