/*
 * Keeps one process at a time on a store by holding an flock on a file beside the database. A
 * process-wide map from lock path to open descriptor records what is held: hold adds to it,
 * release closes and erases, held only looks. The lock lasts as long as its descriptor stays open.
 */
#include "app/utils/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

namespace tandrel::app {
namespace {

// Lock file to its open descriptor, for the life of the process.
std::map<std::filesystem::path, int>& heldLocks() {
  static std::map<std::filesystem::path, int> locks;
  return locks;
}

}  // namespace

std::filesystem::path StoreLock::lockPathOf(const std::filesystem::path& databasePath) {
  return std::filesystem::path(databasePath.string() + ".lock");
}

void StoreLock::hold(const std::filesystem::path& databasePath) {
  const auto path = lockPathOf(databasePath);
  // Needed for repeated calls: flock ties the lock to each separate open, so a second open in this
  // process would conflict with the first.
  if (heldLocks().contains(path)) return;
  std::filesystem::create_directories(path.parent_path());
  // Close-on-exec keeps a program started from here from inheriting the descriptor and with it the
  // lock.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Unable to open the store lock " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) throw StoreHeldElsewhereError("Another process holds the store " + databasePath.string());
    throw std::system_error(error, std::generic_category(), "Unable to lock the store " + path.string());
  }
  heldLocks()[path] = fd;
}

void StoreLock::release(const std::filesystem::path& databasePath) {
  auto found = heldLocks().find(lockPathOf(databasePath));
  if (found == heldLocks().end()) return;
  ::close(found->second);
  // Closing the descriptor dropped the lock; the lock file itself stays on disk.
  heldLocks().erase(found);
}

bool StoreLock::held(const std::filesystem::path& databasePath) {
  return heldLocks().contains(lockPathOf(databasePath));
}

}  // namespace tandrel::app
