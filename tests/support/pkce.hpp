#pragma once

// The S256 code challenge of a PKCE verifier, as an OIDC provider checks it,
// computed apart from the client. Header only.

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/encryption/utils/base64_unpadded.hpp"

namespace tandrel::testing {

inline std::string s256(const std::string& verifier) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(verifier.data()), static_cast<gssize>(verifier.size()));
  std::vector<std::uint8_t> digest(32);
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  return matrix::encodeBase64UrlUnpadded(digest);
}

}  // namespace tandrel::testing
