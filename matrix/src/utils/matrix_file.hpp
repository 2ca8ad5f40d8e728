#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace matrix {

class NativeImplementations;
struct EncryptedFile;

// Bytes that no image decoder reads, or an image too large to decode safely.
class ImageDecodeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed file event is to be sent again but its file left the local cache.
class FileNoLongerInCacheException : public std::exception {
 public:
  const char* what() const noexcept override { return "FileNoLongerInCacheException"; }
};

// The MIME type of a file: the leading bytes of `content` first (magic
// numbers), then the extension of `fileName` in lower case. Nothing when
// neither is recognised.
std::optional<std::string> lookupMimeType(std::string_view fileName, const Bytes& content);

// "m.image", "m.video", "m.audio" by the MIME type's major type (any case),
// else "m.file".
std::string msgTypeFromMime(std::string_view mimeType);

// Input of the shrinkImage background work.
struct MatrixImageFileResizeArguments {
  Bytes bytes;
  int maxDimension = 0;
  std::string fileName;  // its extension chooses the output format
  bool calcBlurhash = true;
};

// Result of shrinkImage and calcImageMetadata.
struct MatrixImageFileResizedResponse {
  Bytes bytes;
  int width = 0;
  int height = 0;
  std::optional<std::string> mimeType;
  std::optional<std::string> blurhash;
  std::optional<int> originalHeight;
  std::optional<int> originalWidth;
};

// A file to send or that was received: its bytes, name and MIME type, plus
// media information in the kinds below.
class MatrixFile {
 public:
  // Keeps only the part of `name` after its last "/"; an absent or empty
  // `mimeType` is looked up from the name and bytes, else
  // "application/octet-stream".
  MatrixFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType = {});
  virtual ~MatrixFile() = default;
  MatrixFile(const MatrixFile&) = default;
  MatrixFile(MatrixFile&&) = default;
  MatrixFile& operator=(const MatrixFile&) = default;
  MatrixFile& operator=(MatrixFile&&) = default;

  // A file of the kind its looked-up MIME type calls for, without media
  // information.
  static std::shared_ptr<MatrixFile> fromMimeType(Bytes bytes, std::string_view name);

  const Bytes& bytes() const { return bytes_; }
  const std::string& name() const { return name_; }
  const std::string& mimeType() const { return mimeType_; }
  std::int64_t size() const { return static_cast<std::int64_t>(bytes_.size()); }

  virtual std::string msgType() const;
  // The "info" object of the file's message, keys in the order they are sent.
  virtual nlohmann::ordered_json info() const;

 private:
  Bytes bytes_;
  std::string name_;
  std::string mimeType_;
};

class MatrixImageFile : public MatrixFile {
 public:
  MatrixImageFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType = {},
                  std::optional<std::int64_t> width = {}, std::optional<std::int64_t> height = {},
                  std::optional<std::string> blurhash = {});

  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> blurhash;

  std::string msgType() const override { return "m.image"; }
  nlohmann::ordered_json info() const override;

  // The image scaled to `maxDimension` on its longer side, or the image
  // unchanged when the name's extension has no encoder. Fails with
  // ImageDecodeException for bytes that are no image.
  static tandrel::async::Future<MatrixImageFile> shrink(Bytes bytes, std::string name, int maxDimension,
                                               std::shared_ptr<NativeImplementations> native = {});

  // The inline form of shrinkImage: decodes (orientation tag honoured),
  // scales so the longer side is maxDimension (up or down), encodes in the
  // format of fileName's extension. Nothing when no encoder fits; throws
  // ImageDecodeException when the bytes do not decode.
  static std::optional<MatrixImageFileResizedResponse> resizeImplementation(
      const MatrixImageFileResizeArguments& arguments);
  // The inline form of calcImageMetadata: the same bytes with the image's
  // size and BlurHash; nothing when they do not decode.
  static std::optional<MatrixImageFileResizedResponse> calcMetadataImplementation(const Bytes& bytes);
};

// A thumbnail of `file` at most `dimension` pixels on its longer side, made
// by `native` (inline when none). The file learns its own width and height
// when they were unset. Nothing when no thumbnail results.
tandrel::async::Future<std::optional<MatrixImageFile>> generateThumbnail(
    std::shared_ptr<MatrixImageFile> file, int dimension = 800,
    std::shared_ptr<NativeImplementations> native = {});

class MatrixVideoFile : public MatrixFile {
 public:
  MatrixVideoFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType = {},
                  std::optional<std::int64_t> width = {}, std::optional<std::int64_t> height = {},
                  std::optional<std::chrono::milliseconds> duration = {});

  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::chrono::milliseconds> duration;

  std::string msgType() const override { return "m.video"; }
  nlohmann::ordered_json info() const override;
};

class MatrixAudioFile : public MatrixFile {
 public:
  MatrixAudioFile(Bytes bytes, std::string_view name, std::optional<std::string> mimeType = {},
                  std::optional<std::chrono::milliseconds> duration = {});

  std::optional<std::chrono::milliseconds> duration;

  std::string msgType() const override { return "m.audio"; }
  nlohmann::ordered_json info() const override;
};

// What gets uploaded for an encrypted room: the ciphertext as a file named
// "crypt".
std::shared_ptr<MatrixFile> toMatrixFile(const EncryptedFile& file);

}  // namespace matrix
