#pragma once

// Failures the client library raises that the app tells apart by type, as
// the app knows them until the library defines its own: each moves to the
// library's header once the library raises it.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "matrix/src/utils/bad_server_login_types_exception.hpp"

namespace matrix {

// A sync request that ended without a server answer.
class SyncConnectionException : public std::exception {
 public:
  const char* what() const noexcept override { return "SyncConnectionException"; }
};

}  // namespace matrix
