#pragma once

// Media bytes of an mxc URI through the client's media file cache: a second
// call for the same address reads the file instead of the network.

#include <memory>
#include <optional>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {
class Client;
}

namespace tandrel::app {

// The address the bytes are cached under: for a thumbnail the thumbnail
// address of this size and mode (on the path that needs no server answer),
// else the mxc URI itself.
matrix::Uri mxcCacheAddress(const matrix::Client& client, const matrix::Uri& mxc, bool isThumbnail, bool animated,
                            std::optional<double> width, std::optional<double> height);

// The bytes of `mxc` (its thumbnail when `isThumbnail`, `width` and `height`
// in device pixels). A status other than 200 throws the client's error for
// an unexpected answer (a MatrixException for a Matrix error); a transport
// failure throws HttpClientException.
async::Future<matrix::Bytes> downloadMxcCached(std::shared_ptr<matrix::Client> client, matrix::Uri mxc,
                                               bool isThumbnail = false, bool animated = false,
                                               std::optional<double> width = std::nullopt,
                                               std::optional<double> height = std::nullopt);

}  // namespace tandrel::app
