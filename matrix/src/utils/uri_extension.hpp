#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

// A content URI "mxc://<server name>/<media id>" that is safe to put into a
// request path: the server name follows the Matrix grammar (a DNS name, an
// IPv4 address or a bracketed IPv6 address, with an optional port) and the
// media id is made of A-Z, a-z, 0-9, "_" and "-" alone.
struct MxcUri {
  std::string host;  // IPv6 addresses keep their brackets
  std::optional<int> port;
  std::string mediaId;

  // Nothing for anything else, escapes and dot segments included.
  static std::optional<MxcUri> parse(std::string_view text);

  // "<host>[:<port>]/<media id>", escaped for a request path.
  std::string pathSuffix() const;
};

// Where the media operations of a client read their server: its homeserver
// address (none before sign-in) and whether it serves authenticated media.
// Every function gives the empty Uri for a text that is not a valid mxc URI.

// The download URL: "_matrix/client/v1/media/download/" (authenticated) or
// "_matrix/media/v3/download/" resolved against the homeserver.
Uri mxcDownloadUri(std::string_view mxc, const std::optional<Uri>& homeserver, bool authenticatedMedia);

// The thumbnail URL on the homeserver's scheme, host and port (its path is
// not kept), with "width" and "height" rounded, "method" "scale" and
// "animated".
Uri mxcThumbnailUri(std::string_view mxc, const std::optional<Uri>& homeserver, bool authenticatedMedia,
                    std::optional<double> width = {}, std::optional<double> height = {},
                    bool animated = false);

// The same URL on the older path, which needs no answer from the server:
// usable where no request may happen, as a cache key.
Uri mxcLegacyThumbnailUri(std::string_view mxc, const std::optional<Uri>& homeserver,
                          std::optional<double> width = {}, std::optional<double> height = {},
                          bool animated = false);

// Whether a server with these versions and unstable features serves media
// only to authenticated requests: a version of "v1.11" or later, or
// "org.matrix.msc3916.stable" set to true.
bool authenticatedMediaSupported(const std::vector<std::string>& versions,
                                 const std::map<std::string, bool>& unstableFeatures);

}  // namespace matrix
