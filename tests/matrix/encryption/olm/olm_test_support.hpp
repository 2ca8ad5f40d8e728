#pragma once

#include <functional>
#include <string>

#include "matrix/encryption/olm/olm_exception.hpp"

namespace matrix::olm::test_support {

// libolm's text for the failure of `call`, or "no error".
inline std::string libraryErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const OlmException& error) {
    return error.libraryError();
  }
  return "no error";
}

}  // namespace matrix::olm::test_support
