/*
 * Supports tests that touch the disk or a keyring. Two guards change the file system or the
 * process in their constructor and undo it in their destructor, and a map-backed storage answers
 * its coroutines without waiting on anything.
 */
#include "tests/support/store_test_support.hpp"

#include <glib.h>
#include <sys/resource.h>

#include <csignal>
#include <stdexcept>
#include <system_error>

namespace tandrel::testing {

TempDir::TempDir() {
  GError* error = nullptr;
  gchar* made = g_dir_make_tmp("tandrel-XXXXXX", &error);
  if (!made) {
    // Copied out first, because the text belongs to the GError freed next.
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("Unable to make a temporary folder: " + message);
  }
  path_ = made;
  g_free(made);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  savedCurrent_ = limit.rlim_cur;
  // Ignored before the limit drops: by default SIGXFSZ ends the process at the first write past
  // the limit, so no write could fail with an error.
  savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit moves, so the destructor can raise it again without privileges.
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::signal(SIGXFSZ, savedHandler_);
    throw std::runtime_error("setrlimit failed");
  }
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = savedCurrent_;
  setrlimit(RLIMIT_FSIZE, &limit);
  // Put back last, once the old limit holds again.
  std::signal(SIGXFSZ, savedHandler_);
}

async::Future<std::optional<std::string>> FakeSecureStorage::read(std::string key) {
  auto found = entries.find(key);
  if (found == entries.end()) co_return std::nullopt;
  co_return found->second;
}

async::Future<void> FakeSecureStorage::write(std::string key, std::string value) {
  entries[key] = std::move(value);
  co_return;
}

async::Future<void> FakeSecureStorage::remove(std::string key) {
  entries.erase(key);
  co_return;
}

}  // namespace tandrel::testing
