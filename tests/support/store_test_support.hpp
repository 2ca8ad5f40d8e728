#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "matrix/src/database/secure_storage.hpp"

namespace tandrel::testing {

// A fresh folder under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Limits the size to which this process may grow a file while it lives, as
// a full disk would: writes past the limit fail with EFBIG (SIGXFSZ is
// ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uintmax_t savedCurrent_;
  void (*savedHandler_)(int);
};

// The keyring as a map, for stores under test.
class FakeSecureStorage : public matrix::SecureStorage {
 public:
  async::Future<std::optional<std::string>> read(std::string key) override;
  async::Future<void> write(std::string key, std::string value) override;
  async::Future<void> remove(std::string key) override;

  std::map<std::string, std::string> entries;
};

}  // namespace tandrel::testing
