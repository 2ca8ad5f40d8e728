#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace tandrel::async {

// Work did not finish within its time limit.
class TimeoutException : public std::runtime_error {
 public:
  TimeoutException(const std::string& message, std::chrono::milliseconds limit)
      : std::runtime_error(message + " (limit " + std::to_string(limit.count()) + " ms)"),
        limit_(limit) {}
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// An operation was used in a state that does not allow it.
class StateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace tandrel::async
