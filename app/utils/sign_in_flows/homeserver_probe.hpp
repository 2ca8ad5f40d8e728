#pragma once

// The homeserver of a Matrix id's server part, found by well-known discovery
// and checked, on an API object of its own: no client's homeserver moves
// while the probe runs, so nothing sent meanwhile goes to the address being
// tried.

#include <memory>
#include <set>
#include <string>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {
class HttpClient;
}

namespace tandrel::app {

// The server's base address: the well-known document's (https, or http on a
// loopback host) when it names one, else https on the server part. Fails
// when the address serves no homeserver, or with
// BadServerLoginTypesException when it offers none of `supportedLoginTypes`.
async::Future<matrix::Uri> probeHomeserver(std::shared_ptr<matrix::HttpClient> httpClient, std::string serverName,
                                           std::set<std::string> supportedLoginTypes);

}  // namespace tandrel::app
