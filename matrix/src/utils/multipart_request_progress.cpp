/*
 * Drains a streamed body into one in-memory buffer: chunks of 3 and 5 bytes report 3 and then 8,
 * and a read yielding nothing ends it.
 */
#include "matrix/src/utils/multipart_request_progress.hpp"

#include <utility>

namespace matrix {

tandrel::async::Future<Bytes> toBytesWithProgress(std::shared_ptr<HttpBodyStream> body,
                                                  std::function<void(std::int64_t received)> onProgress) {
  Bytes all;
  while (auto chunk = co_await body->read()) {
    all.insert(all.end(), chunk->begin(), chunk->end());
    if (onProgress) onProgress(static_cast<std::int64_t>(all.size()));
  }
  co_return all;
}

}  // namespace matrix
