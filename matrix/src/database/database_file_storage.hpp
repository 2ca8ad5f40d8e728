#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// The media file cache of a store: media bytes kept as files in one folder,
// each named after its media URI. The folder may be shared by every account.
class DatabaseFileStorage {
 public:
  static constexpr std::chrono::seconds kDefaultDeleteFilesAfter{30LL * 24 * 60 * 60};

  // No folder turns the cache off.
  explicit DatabaseFileStorage(std::optional<std::filesystem::path> fileStorageLocation,
                               std::int64_t maxFileSize = 0);

  const std::optional<std::filesystem::path>& fileStorageLocation() const {
    return fileStorageLocation_;
  }
  std::chrono::seconds deleteFilesAfterDuration() const { return deleteFilesAfterDuration_; }
  // The size limit for cached media; callers that cache media compare against it.
  std::int64_t maxFileSize() const { return maxFileSize_; }

  bool supportsFileStoring() const { return fileStorageLocation_.has_value(); }

  // Writes the bytes unless the cache is off or the file already exists.
  tandrel::async::Future<void> storeFile(Uri uri, Bytes bytes);
  // The cached bytes, or nullopt when the cache is off or nothing is cached.
  tandrel::async::Future<std::optional<Bytes>> getFile(Uri uri);
  // True when a cached file was deleted.
  tandrel::async::Future<bool> deleteFile(Uri uri);
  // Deletes cached files not modified for longer than the expiry.
  tandrel::async::Future<void> deleteOldFiles();

  // The readable name of a URI: host with "." as "_", "_", the path
  // segments joined with "_", "_", the query parameters (name then value)
  // joined with "_". Different URIs can share it.
  static std::string readableName(const Uri& uri);
  // The cache file name of a URI: the readable name (at most
  // kReadablePrefixLength characters, anything but letters, digits, "_",
  // "-" and "." as "_"), "-" and the SHA-256 of the whole URI in hex. It
  // stays inside the folder and belongs to one URI only.
  static std::string cacheFileName(const Uri& uri);
  static constexpr std::size_t kReadablePrefixLength = 100;

 private:
  std::filesystem::path fileFor(const Uri& uri) const;

  std::optional<std::filesystem::path> fileStorageLocation_;
  std::chrono::seconds deleteFilesAfterDuration_ = kDefaultDeleteFilesAfter;
  std::int64_t maxFileSize_;
};

}  // namespace matrix
