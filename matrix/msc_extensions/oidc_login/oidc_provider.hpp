#pragma once

// Requests to an OIDC provider. They go straight through an HTTP client,
// never through the Matrix request function, and carry no access token.

#include <nlohmann/json.hpp>
#include <string>

#include "matrix/msc_extensions/oidc_login/oidc_auth_response.hpp"
#include "matrix/msc_extensions/oidc_login/oidc_client_information.hpp"
#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// POSTs `body` as JSON to the registration endpoint. A status of 400 or more
// fails as the Matrix error mapping says; another status than 201 is logged.
async::Future<OidcClientData> postOidcRegistration(HttpClient& http, Uri endpoint,
                                                   nlohmann::ordered_json body);

// POSTs a form. A status of 400 or more fails with the OidcException of the
// answer; another status than 200 is logged as a warning naming `what`
// ("OIDC login"). Gives the answer.
async::Future<HttpResponse> postOidcForm(HttpClient& http, Uri endpoint, Uri::QueryParameters form,
                                         std::string what);

// The token answer of a form POST to the token endpoint.
async::Future<OidcAuthResponse> requestOidcToken(HttpClient& http, Uri tokenEndpoint,
                                                 Uri::QueryParameters form, std::string what);

}  // namespace matrix
