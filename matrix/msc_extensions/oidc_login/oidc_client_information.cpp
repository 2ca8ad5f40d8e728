/*
 * Enforces the https and common-host rules on the URIs of a client registration.
 */
#include "matrix/msc_extensions/oidc_login/oidc_client_information.hpp"

#include "matrix/api/model/matrix_exception.hpp"

namespace matrix {

namespace {

// The same host or one below it: "cdn.example.org" for "example.org", never
// "evilexample.org".
bool onHostOrBelow(const std::string& host, const std::string& base) {
  if (host == base) return true;
  // "cdn.example.org" (15) over "example.org" (11) has its dot at 15 - 11 - 1 = 3;
  // "evilexample.org" has "l" there. The size test keeps the subtraction from wrapping.
  return host.size() > base.size() && host.ends_with(base) &&
         host[host.size() - base.size() - 1] == '.';
}

}  // namespace

void OidcClientInformation::checkRead() const {
  const std::optional<Uri> pages[] = {logoUri, tosUri, policyUri};
  bool https = clientUri.scheme() == "https";
  // An absent page passes; only `clientUri` is mandatory.
  for (const auto& page : pages) https = https && (!page || page->scheme() == "https");
  if (!https) throw Exception("All the URIs MUST use the https scheme!");
  for (const auto& page : pages) {
    if (page && !onHostOrBelow(page->host(), clientUri.host())) {
      throw Exception("All the URIs MUST use the `clientUri` as a common base!");
    }
  }
}

}  // namespace matrix
