#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/future.hpp"

namespace tandrel::app {

// A typed read found a value of another type under the key.
class PreferenceTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device-local key-value store of the app: one JSON object in a file,
// read once and kept in memory. A change is visible to reads at once; its
// future completes when a file holding it is safely on disk.
class PreferencesStore : public std::enable_shared_from_this<PreferencesStore> {
 public:
  // <user data folder>/net.vemko.tandrelchat/preferences.json
  static std::filesystem::path defaultPath();

  // Reads the file. A missing file is an empty store. A file that cannot be
  // read as a JSON object is logged and moved aside (kept beside it with the
  // suffix ".unreadable-<time>"), and the store starts empty.
  static std::shared_ptr<PreferencesStore> load(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Nothing when the key is absent; PreferenceTypeError when the value is of
  // another type.
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::int64_t> getInt(std::string_view key) const;
  std::optional<double> getDouble(std::string_view key) const;
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const;

  bool containsKey(std::string_view key) const;
  std::vector<std::string> getKeys() const;

  async::Future<void> setBool(std::string key, bool value);
  async::Future<void> setInt(std::string key, std::int64_t value);
  // Only finite numbers: JSON has no other.
  async::Future<void> setDouble(std::string key, double value);
  async::Future<void> setString(std::string key, std::string value);
  async::Future<void> setStringList(std::string key, std::vector<std::string> value);
  async::Future<void> remove(std::string key);

  explicit PreferencesStore(std::filesystem::path path, nlohmann::json values);

 private:
  const nlohmann::json* find(std::string_view key) const;
  async::Future<void> write();
  void startWriting();

  std::filesystem::path path_;
  nlohmann::json values_;
  // Changes waiting for the next write, and whether a write is running.
  std::vector<async::Completer<void>> waiting_;
  bool writing_ = false;
};

}  // namespace tandrel::app
