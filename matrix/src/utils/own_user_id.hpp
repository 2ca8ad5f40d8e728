#pragma once

#include <string>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/client.hpp"

namespace matrix {

// The logged-in user's id, for what cannot go on without one.
inline const std::string& requireUserId(const Client& client) {
  if (!client.userID) throw Exception("The client has no user id");
  return *client.userID;
}

}  // namespace matrix
