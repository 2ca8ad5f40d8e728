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

// The owner of some work ended, so the work stopped before it finished.
// Never reported as uncaught: ending work with its owner is not a fault.
class CancelledException : public std::runtime_error {
 public:
  CancelledException() : std::runtime_error("Work cancelled: its owner ended") {}
};

// Whatever was to complete a future is gone without completing it.
class AbandonedException : public std::runtime_error {
 public:
  AbandonedException() : std::runtime_error("Future abandoned: its producer is gone") {}
};

}  // namespace tandrel::async
