/*
 * Small helpers for server addresses: one drops a trailing slash, the other decides by scheme and
 * host whether an address may receive secrets.
 */
#include "matrix/src/utils/homeserver_address.hpp"

#include <gio/gio.h>

#include <string>

namespace matrix {

Uri stripTrailingSlash(const Uri& uri) {
  if (!uri.path().ends_with('/')) return uri;
  UriParts parts = uri.parts();
  parts.path.pop_back();
  return Uri::build(std::move(parts));
}

namespace {

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  // Parses literal addresses only and looks no name up, so any host name but localhost gives null
  // here and is refused.
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (address == nullptr) return false;
  const bool loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  return loopback;
}

}  // namespace

bool isSecureOrLoopback(const Uri& uri) {
  if (!uri.hasAuthority() || uri.host().empty()) return false;
  if (uri.scheme() == "https") return true;
  return uri.scheme() == "http" && isLoopbackHost(uri.host());
}

}  // namespace matrix
