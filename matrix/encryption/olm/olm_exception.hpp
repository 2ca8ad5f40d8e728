#pragma once

#include <stdexcept>
#include <string>

namespace matrix::olm {

// A refused Olm, Megolm or key operation: libolm's own error text (such as
// "BAD_MESSAGE_MAC" or "UNKNOWN_MESSAGE_INDEX"), or, for input this layer
// refuses before libolm reads it, a text in the same style ("INVALID_BASE64",
// "BAD_MESSAGE_FORMAT", "BAD_INPUT_LENGTH"). `what()` is the call, ": " and
// that text.
class OlmException : public std::runtime_error {
 public:
  OlmException(const std::string& call, const std::string& libraryError)
      : std::runtime_error(call + ": " + libraryError), call_(call), libraryError_(libraryError) {}

  const std::string& call() const { return call_; }
  const std::string& libraryError() const { return libraryError_; }

 private:
  std::string call_;
  std::string libraryError_;
};

}  // namespace matrix::olm
