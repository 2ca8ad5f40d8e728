#include "matrix/src/database/database_file_storage.hpp"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace matrix {

using tandrel::async::Future;
namespace fs = std::filesystem;

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Percent-decoding; text that does not decode cleanly (an escaped NUL, a
// broken escape) is kept as it was.
std::string unescape(const std::string& text) {
  GString_ decoded(g_uri_unescape_string(text.c_str(), nullptr));
  return decoded ? std::string(decoded.get()) : text;
}

std::string unescapeQueryComponent(std::string text) {
  std::replace(text.begin(), text.end(), '+', ' ');
  return unescape(text);
}

void throwFileError(GError* error, const std::string& what) {
  const std::string message = what + ": " + error->message;
  g_error_free(error);
  throw std::runtime_error(message);
}

}  // namespace

DatabaseFileStorage::DatabaseFileStorage(std::optional<fs::path> fileStorageLocation,
                                         std::int64_t maxFileSize)
    : fileStorageLocation_(std::move(fileStorageLocation)), maxFileSize_(maxFileSize) {}

std::string DatabaseFileStorage::cacheFileName(const std::string& uri) {
  GError* error = nullptr;
  std::unique_ptr<GUri, UriUnref> parsed(
      g_uri_parse(uri.c_str(),
                  static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY |
                                         G_URI_FLAGS_NON_DNS),
                  &error));
  if (!parsed) {
    g_error_free(error);
    throw std::invalid_argument("Invalid media URI");
  }

  std::string name;
  if (const char* host = g_uri_get_host(parsed.get())) name = host;
  std::replace(name.begin(), name.end(), '.', '_');
  name += '_';

  std::string path = g_uri_get_path(parsed.get());
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) {
    bool first = true;
    for (const auto& segment : split(path, '/')) {
      if (!first) name += '_';
      name += unescape(segment);
      first = false;
    }
  }
  name += '_';

  if (const char* query = g_uri_get_query(parsed.get())) {
    // Parameters in the order first seen; a repeated name keeps its last value.
    std::vector<std::pair<std::string, std::string>> parameters;
    for (const auto& element : split(query, '&')) {
      if (element.empty()) continue;
      const auto equals = element.find('=');
      auto key = unescapeQueryComponent(element.substr(0, equals));
      auto value = equals == std::string::npos ? std::string()
                                               : unescapeQueryComponent(element.substr(equals + 1));
      auto existing = std::find_if(parameters.begin(), parameters.end(),
                                   [&](const auto& p) { return p.first == key; });
      if (existing != parameters.end()) {
        existing->second = std::move(value);
      } else {
        parameters.emplace_back(std::move(key), std::move(value));
      }
    }
    bool first = true;
    for (const auto& [key, value] : parameters) {
      if (!first) name += '_';
      name += key + value;
      first = false;
    }
  }

  // The name comes from outside (server name, media id): a decoded slash
  // must not lead out of the cache folder.
  std::string safe;
  safe.reserve(name.size());
  for (const char c : name) {
    if (c == '/') {
      safe += "%2F";
    } else {
      safe += c;
    }
  }
  return safe;
}

fs::path DatabaseFileStorage::fileFor(const std::string& uri) const {
  return *fileStorageLocation_ / cacheFileName(uri);
}

Future<void> DatabaseFileStorage::storeFile(std::string uri, std::vector<std::uint8_t> bytes) {
  if (!supportsFileStoring()) co_return;
  const auto file = fileFor(uri);
  if (fs::exists(file)) co_return;
  GError* error = nullptr;
  // Written beside the target and renamed into place, so a crash never
  // leaves a truncated file that would be served from then on.
  if (!g_file_set_contents_full(file.c_str(), reinterpret_cast<const char*>(bytes.data()),
                                static_cast<gssize>(bytes.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    throwFileError(error, "Unable to store file");
  }
}

Future<std::optional<std::vector<std::uint8_t>>> DatabaseFileStorage::getFile(std::string uri) {
  if (!supportsFileStoring()) co_return std::nullopt;
  const auto file = fileFor(uri);
  gchar* contents = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file.c_str(), &contents, &length, &error)) {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(error);
      co_return std::nullopt;
    }
    throwFileError(error, "Unable to read file");
  }
  GString_ owned(contents);
  const auto* data = reinterpret_cast<const std::uint8_t*>(contents);
  co_return std::vector<std::uint8_t>(data, data + length);
}

Future<bool> DatabaseFileStorage::deleteFile(std::string uri) {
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
