/*
 * Talks to an OIDC provider over plain HTTP posts: a JSON body for registration, a form for the
 * rest. Each request checks the status first and only then decodes the body, since error answers
 * have another shape. `requestOidcToken` builds on `postOidcForm` and adds the reading of the
 * token record. The coroutines hold `http` by reference, so the client must outlive them.
 */
#include "matrix/msc_extensions/oidc_login/oidc_provider.hpp"

#include <utility>

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

namespace {

nlohmann::json jsonObject(const Bytes& body, const char* what) {
  auto json = parseJson(toText(body));
  // Rejects arrays, texts and other JSON values here, with an error that names the answer
  // concerned.
  if (!json.is_object()) throw TypeError(std::string(what) + " is no JSON object");
  return json;
}

}  // namespace

async::Future<OidcClientData> postOidcRegistration(HttpClient& http, Uri endpoint,
                                                   nlohmann::ordered_json body) {
  const auto answer = co_await http.post(
      endpoint.toString(), {{"content-type", "application/json"}}, toBytes(body.dump()));
  if (answer.statusCode >= 400) Api::unexpectedResponse(answer, answer.body);
  // Only a warning: a 200, for example, goes on to be read, and the record's required fields
  // decide whether it is usable.
  if (answer.statusCode != 201) {
    Logs::instance().w("Expected a status code of 201 but got " +
                       std::to_string(answer.statusCode) + " for OIDC client registration.");
  }
  co_return record::read<OidcClientData>(jsonObject(answer.body, "The registration answer"));
}

async::Future<HttpResponse> postOidcForm(HttpClient& http, Uri endpoint, Uri::QueryParameters form,
                                         std::string what) {
  auto answer = co_await http.post(endpoint.toString(),
                                   {{"content-type", "application/x-www-form-urlencoded"}},
                                   toBytes(Uri::makeQuery(form)));
  if (answer.statusCode >= 400) {
    // Only the code is carried on; the description is read but dropped. An error body that is JSON
    // but no object fails with TypeError instead of OidcException.
    throw OidcException(
        record::read<OidcErrorResponse>(jsonObject(answer.body, "The error answer")).error);
  }
  if (answer.statusCode != 200) {
    Logs::instance().w("Expected a status code of 200 but got " +
                       std::to_string(answer.statusCode) + " for " + what + ".");
  }
  co_return answer;
}

async::Future<OidcAuthResponse> requestOidcToken(HttpClient& http, Uri tokenEndpoint,
                                                 Uri::QueryParameters form, std::string what) {
  const auto answer =
      co_await postOidcForm(http, std::move(tokenEndpoint), std::move(form), std::move(what));
  co_return record::read<OidcAuthResponse>(jsonObject(answer.body, "The token answer"));
}

}  // namespace matrix
