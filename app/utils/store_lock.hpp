#pragma once

// An account's store is held by one process at a time: two processes on one
// account would run two sync loops for one device, each taking to-device
// messages (room keys among them) the other never sees, while both write
// one database. The hold is an advisory lock on a file beside the database;
// the kernel drops it with the process, so a killed holder leaves none.

#include <filesystem>
#include <stdexcept>

namespace tandrel::app {

// Another process holds the store.
class StoreHeldElsewhereError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StoreLock {
 public:
  // "<database>.lock".
  static std::filesystem::path lockPathOf(const std::filesystem::path& databasePath);
  // Holds the store of `databasePath` for the rest of the process (again is
  // a no-op). Throws StoreHeldElsewhereError when another process holds it,
  // std::system_error when the lock file cannot be made.
  static void hold(const std::filesystem::path& databasePath);
  // Lets the store go (its account was removed).
  static void release(const std::filesystem::path& databasePath);
  static bool held(const std::filesystem::path& databasePath);
};

}  // namespace tandrel::app
