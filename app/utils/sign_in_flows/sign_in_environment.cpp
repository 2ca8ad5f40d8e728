#include "app/utils/sign_in_flows/sign_in_environment.hpp"

namespace tandrel::app {

RedirectUrls calcRedirectUrl() {
  return {.redirect = matrix::Uri::parse("http://localhost:3001/login"),
          .callback = matrix::Uri::parse("http://localhost:3001")};
}

matrix::Uri homeserverUriOf(const std::string& name) {
  if (name.find("://") != std::string::npos) return matrix::Uri::parse(name);
  // A host, perhaps with a port; anything after it is no part of the address.
  const auto named = matrix::Uri::parse("https://" + name);
  return matrix::Uri::build({.scheme = "https", .host = named.host(), .port = named.port(), .path = ""});
}

}  // namespace tandrel::app
