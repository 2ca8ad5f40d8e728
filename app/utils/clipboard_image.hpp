#pragma once

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"

namespace tandrel::app {

// Puts the picture in `bytes` on the desktop's clipboard. Fails when the
// bytes are no picture the image loaders read, so that a caller never
// reports a copy that did not happen.
async::Future<void> copyImageToClipboard(matrix::Bytes bytes);

}  // namespace tandrel::app
