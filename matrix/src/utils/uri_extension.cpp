/*
 * Turns mxc content URIs into download and thumbnail URLs on a homeserver. MxcUri::parse() admits
 * only a strict form, and pathSuffix() escapes the accepted pieces for the request path. Downloads
 * are resolved against the homeserver's URI, whereas thumbnails are assembled from its scheme,
 * host and port. Invalid content or a missing homeserver gives an empty Uri instead of an
 * exception.
 */
#include "matrix/src/utils/uri_extension.hpp"

#include <charconv>
#include <cmath>

#include <glib.h>

#include "matrix/api/utils/logs.hpp"
#include "matrix/src/utils/versions_comparator.hpp"

namespace matrix {
namespace {

constexpr std::string_view kScheme = "mxc://";

// The g_ascii functions ignore the locale, so only 0-9 pass. Empty text fails, as all_of alone
// would accept it.
bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isdigit(c); });
}

// Looks at length and characters only; parse() checks for empty labels itself.
bool isDnsName(std::string_view text) {
  return !text.empty() && text.size() <= 255 && std::all_of(text.begin(), text.end(), [](char c) {
           return g_ascii_isalnum(c) || c == '-' || c == '.';
         });
}

// Tests length and characters, not the full address syntax.
bool isIpv6(std::string_view text) {
  return text.size() >= 2 && text.size() <= 45 && std::all_of(text.begin(), text.end(), [](char c) {
           return g_ascii_isxdigit(c) || c == ':' || c == '.';
         });
}

// Without ".", "/" and "%", a media id can form neither a dot segment, a further path segment nor
// an escape.
bool isMediaId(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
           return g_ascii_isalnum(c) || c == '_' || c == '-';
         });
}

// Needs a value that passed usableSize(), since llround has no defined result for NaN or numbers
// out of range. 799.5 becomes "800".
std::string queryNumber(double value) {
  return std::to_string(std::llround(value));
}

// Sizes that would not round to a sensible pixel count are left out.
bool usableSize(const std::optional<double>& value) {
  return value && std::isfinite(*value) && *value >= 0 && *value < 1e9;
}

// A width of 800 with no height gives "width=800&method=scale&animated=false".
std::string thumbnailQuery(std::optional<double> width, std::optional<double> height, bool animated) {
  Uri::QueryParameters query;
  if (usableSize(width)) query.emplace_back("width", queryNumber(*width));
  if (usableSize(height)) query.emplace_back("height", queryNumber(*height));
  query.emplace_back("method", "scale");
  query.emplace_back("animated", animated ? "true" : "false");
  return Uri::makeQuery(query);
}

Uri thumbnailUri(std::string_view mxc, const std::optional<Uri>& homeserver, std::string_view prefix,
                 std::optional<double> width, std::optional<double> height, bool animated) {
  const auto content = MxcUri::parse(mxc);
  if (!content || !homeserver || homeserver->empty()) return {};
  UriParts parts;
  parts.scheme = homeserver->scheme();
  parts.host = homeserver->host();
  parts.port = homeserver->port();
  // The prefixes begin with "/", so they replace any path of the homeserver. build() leaves the
  // escapes from pathSuffix() as they are.
  parts.path = std::string(prefix) + content->pathSuffix();
  parts.query = thumbnailQuery(width, height, animated);
  return Uri::build(std::move(parts));
}


}  // namespace

std::optional<MxcUri> MxcUri::parse(std::string_view text) {
  if (text.size() < kScheme.size() || g_ascii_strncasecmp(text.data(), kScheme.data(), kScheme.size()) != 0) {
    return std::nullopt;
  }
  text.remove_prefix(kScheme.size());
  // Splits at the first slash; a second one lands in the media id and is refused there.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view server = text.substr(0, slash);
  const std::string_view mediaId = text.substr(slash + 1);
  if (!isMediaId(mediaId)) return std::nullopt;

  MxcUri uri;
  std::string_view host = server;
  // Empty means no port from here on, so a colon with nothing after it has to be refused where it
  // is found.
  std::string_view port;
  // Brackets are handled first, because the address has colons of its own. "[::1]:8448" gives host
  // "[::1]" and port "8448".
  if (server.starts_with('[')) {
    const auto close = server.find(']');
    if (close == std::string_view::npos || !isIpv6(server.substr(1, close - 1))) return std::nullopt;
    host = server.substr(0, close + 1);
    const std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // With "a:1:2" the port is "1:2", which fails the digit check below.
    const auto colon = server.find(':');
    if (colon != std::string_view::npos) {
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    // Dotted IPv4 addresses are DNS characters too. Empty labels are refused:
    // a server of "." or ".." would be a dot segment in the request path.
    if (!isDnsName(host) || host.starts_with('.') || host.find("..") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (!port.empty()) {
    // Five digits at most keep std::stoi from overflowing; values up to 99999 pass.
    if (!isDigits(port) || port.size() > 5) return std::nullopt;
    uri.port = std::stoi(std::string(port));
  }
  uri.host = std::string(host);
  uri.mediaId = std::string(mediaId);
  return uri;
}

// Host "[::1]", port 8448 and media id "abc" give "%5B::1%5D:8448/abc".
std::string MxcUri::pathSuffix() const {
  std::string server;
  if (host.starts_with('[')) {
    // Brackets may not stand in a path; the colons of the address may.
    server = "%5B" + host.substr(1, host.size() - 2) + "%5D";
  } else {
    server = Uri::encodeComponent(host);
  }
  if (port) server += ":" + std::to_string(*port);
  return server + "/" + Uri::encodeComponent(mediaId);
}

Uri mxcDownloadUri(std::string_view mxc, const std::optional<Uri>& homeserver, bool authenticatedMedia) {
  const auto content = MxcUri::parse(mxc);
  if (!content || !homeserver || homeserver->empty()) return {};
  const std::string path =
      std::string(authenticatedMedia ? "_matrix/client/v1/media/download/" : "_matrix/media/v3/download/") +
      content->pathSuffix();
  UriParts relative;
  relative.path = path;
  return homeserver->resolve(Uri::build(std::move(relative)));
}

Uri mxcThumbnailUri(std::string_view mxc, const std::optional<Uri>& homeserver, bool authenticatedMedia,
                    std::optional<double> width, std::optional<double> height, bool animated) {
  return thumbnailUri(mxc, homeserver,
                      authenticatedMedia ? "/_matrix/client/v1/media/thumbnail/" : "/_matrix/media/v3/thumbnail/",
                      width, height, animated);
}

Uri mxcLegacyThumbnailUri(std::string_view mxc, const std::optional<Uri>& homeserver,
                          std::optional<double> width, std::optional<double> height, bool animated) {
  return thumbnailUri(mxc, homeserver, "/_matrix/media/v3/thumbnail/", width, height, animated);
}

bool authenticatedMediaSupported(const std::vector<std::string>& versions,
                                 const std::map<std::string, bool>& unstableFeatures) {
  // One matching version is enough; the feature flag is only consulted when there is none, and a
  // missing flag counts as false.
  for (const auto& version : versions) {
    if (isVersionGreaterThanOrEqualTo(version, "v1.11")) return true;
  }
  const auto stable = unstableFeatures.find("org.matrix.msc3916.stable");
  return stable != unstableFeatures.end() && stable->second;
}

}  // namespace matrix
