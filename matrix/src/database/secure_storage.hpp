#pragma once

#include <optional>
#include <string>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {

// Named secret entries in the desktop keyring, as the app hands them to the
// store. The store mirrors the session into it when it has one.
class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The entry's text, or nullopt when there is no such entry.
  virtual tandrel::async::Future<std::optional<std::string>> read(std::string key) = 0;
  virtual tandrel::async::Future<void> write(std::string key, std::string value) = 0;
  // Deleting a missing entry is not an error.
  virtual tandrel::async::Future<void> remove(std::string key) = 0;
};

}  // namespace matrix
