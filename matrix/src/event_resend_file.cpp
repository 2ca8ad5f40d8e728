// Sending a failed file again from the file cache.

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/src/event.hpp"

namespace matrix {

// Seam for file sending: read the cached file and thumbnail (cache URIs of
// hosts "file" and "thumbnail", the transaction id as path), the send
// parameters from the echo's unsigned data, and hand them to the room's file
// sender under the same transaction id. Until that exists, a file whose
// upload had not finished cannot be sent again.
tandrel::async::Future<std::optional<std::string>> Event::sendFileAgain(Event) {
  return tandrel::async::Future<std::optional<std::string>>::error(
      Exception("Can not try to send again. Sending files is not available yet."));
}

}  // namespace matrix
