/*
 * Runs two tables of addresses through the homeserver address helpers, comparing the first
 * helper's result as a string and the second's as a yes or no.
 */
#include "matrix/src/utils/homeserver_address.hpp"

#include <gtest/gtest.h>

namespace matrix {
namespace {

TEST(HomeserverAddressTest, StripTrailingSlashRemovesOneSlashOfThePath) {
  // The slash is taken off the path, not the string: in "/base/?x=1" it goes from before the
  // query.
  const std::pair<const char*, const char*> cases[] = {
      {"https://matrix.example/", "https://matrix.example"},
      {"https://matrix.example/base//", "https://matrix.example/base/"},
      {"https://matrix.example/base", "https://matrix.example/base"},
      {"https://matrix.example/base/?x=1", "https://matrix.example/base?x=1"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(stripTrailingSlash(Uri::parse(in)).toString(), out) << in;
  }
}

TEST(HomeserverAddressTest, OnlyHttpsOrLoopbackHttpIsSecure) {
  // The whole host must match, so "localhost.evil.example" fails, and "https:relative" has the
  // right scheme but no host.
  const std::pair<const char*, bool> cases[] = {
      {"https://matrix.example", true}, {"http://matrix.example", false},
      {"http://localhost:8008", true},  {"http://127.0.0.1:8008/x", true},
      {"http://127.5.0.1", true},       {"http://[::1]:80", true},
      {"http://10.0.0.1", false},       {"http://localhost.evil.example", false},
      {"ftp://127.0.0.1", false},       {"https:relative", false},
  };
  for (const auto& [uri, secure] : cases) {
    EXPECT_EQ(isSecureOrLoopback(Uri::parse(uri)), secure) << uri;
  }
}

}  // namespace
}  // namespace matrix
