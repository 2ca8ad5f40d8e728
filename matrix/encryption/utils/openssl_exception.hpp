#pragma once

#include <stdexcept>
#include <string>

namespace matrix {

// A libcrypto call that reported failure; `what()` names the call.
class OpenSslException : public std::runtime_error {
 public:
  explicit OpenSslException(const std::string& call) : std::runtime_error(call + " failed"), call_(call) {}

  const std::string& call() const { return call_; }

 private:
  std::string call_;
};

}  // namespace matrix
