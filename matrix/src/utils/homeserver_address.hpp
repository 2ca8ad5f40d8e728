#pragma once

#include "matrix/src/utils/uri.hpp"

namespace matrix {

// The URI without one trailing "/" of its path.
Uri stripTrailingSlash(const Uri& uri);

// Whether tokens and sign-in secrets may go to this address: https, or plain
// http to a loopback host (localhost, 127.0.0.0/8, ::1).
bool isSecureOrLoopback(const Uri& uri);

}  // namespace matrix
