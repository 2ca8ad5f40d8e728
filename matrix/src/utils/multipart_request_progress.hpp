#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/http_client.hpp"

namespace matrix {

// Reads a body to its end. After each chunk `onProgress` (when given) hears
// the number of bytes received so far; a failure of the stream ends the
// reading and fails the result with it.
tandrel::async::Future<Bytes> toBytesWithProgress(std::shared_ptr<HttpBodyStream> body,
                                                  std::function<void(std::int64_t received)> onProgress = {});

}  // namespace matrix
