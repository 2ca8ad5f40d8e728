#include "matrix/src/database/database_file_storage.hpp"

#include <glib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/background.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix {

using tandrel::async::Future;
namespace fs = std::filesystem;

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

void throwFileError(GError* error, const std::string& what) {
  const std::string message = what + ": " + error->message;
  g_error_free(error);
  throw std::runtime_error(message);
}

// The cached bytes of one file; runs on a worker.
std::optional<Bytes> readFile(const fs::path& file) {
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(error);
      return std::nullopt;
    }
    throwFileError(error, "Unable to read file");
  }
  std::unique_ptr<gchar, GFree> owned(contents);
  const auto* data = reinterpret_cast<const std::uint8_t*>(contents);
  return Bytes(data, data + length);
}

}  // namespace

DatabaseFileStorage::DatabaseFileStorage(std::optional<fs::path> fileStorageLocation,
                                         std::int64_t maxFileSize)
    : fileStorageLocation_(std::move(fileStorageLocation)), maxFileSize_(maxFileSize) {}

std::string DatabaseFileStorage::readableName(const Uri& uri) {
  std::string name = uri.host();
  std::replace(name.begin(), name.end(), '.', '_');
  name += '_';

  bool first = true;
  for (const auto& segment : uri.pathSegments()) {
    if (!first) name += '_';
    name += segment;
    first = false;
  }
  name += '_';

  // Parameters in the order first seen; a repeated name keeps its last value.
  Uri::QueryParameters parameters;
  for (auto& [key, value] : uri.queryParameters()) {
    auto existing = std::find_if(parameters.begin(), parameters.end(),
                                 [&](const auto& p) { return p.first == key; });
    if (existing != parameters.end()) {
      existing->second = std::move(value);
    } else {
      parameters.emplace_back(std::move(key), std::move(value));
    }
  }
  first = true;
  for (const auto& [key, value] : parameters) {
    if (!first) name += '_';
    name += key + value;
    first = false;
  }
  return name;
}

std::string DatabaseFileStorage::cacheFileName(const Uri& uri) {
  // The readable name comes from outside (server name, media id) and is not
  // unique: "a.b" and "a_b", or a segment holding "_", give the same text.
  // So it is only a prefix, cut to characters that cannot form a path, and
  // the hash of the whole URI tells files apart.
  std::string name;
  for (const char c : readableName(uri)) {
    if (name.size() == kReadablePrefixLength) break;
    const bool plain = g_ascii_isalnum(c) || c == '_' || c == '-' || c == '.';
    name += plain ? c : '_';
  }
  const std::string text = uri.toString();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest)) {
    throw std::runtime_error("SHA256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  name += '-';
  for (const unsigned char byte : digest) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xf];
  }
  return name;
}

fs::path DatabaseFileStorage::fileFor(const Uri& uri) const {
  return *fileStorageLocation_ / cacheFileName(uri);
}

Future<void> DatabaseFileStorage::storeFile(Uri uri, Bytes bytes) {
  if (!supportsFileStoring()) co_return;
  const auto file = fileFor(uri);
  if (fs::exists(file)) co_return;
  GError* error = nullptr;
  // Written beside the target and renamed into place, so a crash never
  // leaves a truncated file that would be served from then on.
  if (!g_file_set_contents_full(file.c_str(), reinterpret_cast<const char*>(bytes.data()),
                                static_cast<gssize>(bytes.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                0600, &error)) {
    throwFileError(error, "Unable to store file");
  }
}

Future<std::optional<Bytes>> DatabaseFileStorage::getFile(Uri uri) {
  if (!supportsFileStoring()) co_return std::nullopt;
  // Off the loop, the file's name too (a hash): a list shows hundreds of
  // cached pictures at once.
  co_return co_await tandrel::async::runInBackground(
      [folder = *fileStorageLocation_, uri = std::move(uri)] { return readFile(folder / cacheFileName(uri)); });
}

Future<bool> DatabaseFileStorage::deleteFile(Uri uri) {
  if (!supportsFileStoring()) co_return false;
  const auto file = fileFor(uri);
  if (!fs::exists(file)) co_return false;
  std::error_code error;
  const bool removed = fs::remove(file, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("Unable to delete file", file, error);
  }
  co_return removed;
}

Future<void> DatabaseFileStorage::deleteOldFiles() {
  if (!supportsFileStoring()) co_return;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(*fileStorageLocation_)) {
    entries.push_back(entry.path());
  }
  const auto now = std::chrono::file_clock::from_sys(tandrel::async::Clock::current()->now());
  for (const auto& path : entries) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error == std::errc::no_such_file_or_directory) continue;
    if (error) throw fs::filesystem_error("Unable to read file status", path, error);
    if (!fs::is_regular_file(status)) continue;
    const auto modified = fs::last_write_time(path, error);
    if (error == std::errc::no_such_file_or_directory) continue;
    if (error) throw fs::filesystem_error("Unable to read file status", path, error);
    if (now - modified <= deleteFilesAfterDuration_) continue;
    Logs::instance().v("Delete old file", path.string());
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("Unable to delete file", path, error);
    }
  }
}

}  // namespace matrix
