#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "matrix/api/utils/logs.hpp"

namespace matrix {

// Restoring a session failed; the wrapped error says why.
class ClientInitException : public std::exception {
 public:
  explicit ClientInitException(std::exception_ptr error)
      : error_(std::move(error)), text_(describeException(error_)) {}
  const std::exception_ptr& error() const { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::exception_ptr error_;
  std::string text_;
};

// init was called in a state that does not allow it; nothing was changed.
class ClientInitPreconditionError : public std::runtime_error {
 public:
  explicit ClientInitPreconditionError(const std::string& message)
      : std::runtime_error("Client Init Precondition Error: " + message) {}
};

// A sync request that ended without an answer from the server.
class SyncConnectionException : public std::runtime_error {
 public:
  SyncConnectionException() : std::runtime_error("SyncConnectionException") {}
};

}  // namespace matrix
