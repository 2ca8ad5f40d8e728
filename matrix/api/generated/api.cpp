#include "matrix/api/generated/api.hpp"

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/answer_text.hpp"
#include "matrix/api/utils/path_segment.hpp"

namespace matrix {
namespace {

async::Future<nlohmann::json> endpointAnswer(async::Future<StreamedResponse> sent) {
  const HttpResponse answer = co_await readResponse(std::move(sent));
  if (answer.statusCode != 200) Api::unexpectedResponse(answer, answer.body);
  co_return parseJsonText(decodeUtf8(answer.body));
}

}  // namespace

// --- EndpointQuery ----------------------------------------------------------

EndpointQuery& EndpointQuery::text(std::string key, std::optional<std::string> value) {
  if (value) parameters_.emplace_back(std::move(key), std::move(*value));
  return *this;
}

EndpointQuery& EndpointQuery::integer(std::string key, std::optional<std::int64_t> value) {
  if (value) parameters_.emplace_back(std::move(key), std::to_string(*value));
  return *this;
}

EndpointQuery& EndpointQuery::boolean(std::string key, std::optional<bool> value) {
  if (value) parameters_.emplace_back(std::move(key), *value ? "true" : "false");
  return *this;
}

EndpointQuery& EndpointQuery::list(std::string key,
                                   const std::optional<std::vector<std::string>>& values) {
  if (values) {
    for (const auto& value : *values) parameters_.emplace_back(key, value);
  }
  return *this;
}

// --- Api --------------------------------------------------------------------

std::string Api::resolveAddress(const Uri& relativeReference) const {
  if (!homeserver) throw async::StateError("No homeserver specified");
  return homeserver->resolve(relativeReference).toString();
}

async::Future<nlohmann::json> Api::callEndpoint(EndpointRequest request) const {
  try {
    if (!httpClient) throw async::StateError("No HTTP client");
    // Resolution would drop a "." or ".." segment, even escaped, and move the
    // call to another endpoint.
    refuseDotSegments(request.path);
    UriParts reference;
    reference.path = request.path;
    if (request.query) reference.query = Uri::makeQuery(request.query->parameters());

    HttpRequest http;
    http.method = request.method;
    http.url = resolveAddress(Uri::build(std::move(reference)));
    switch (request.auth) {
      case AuthMode::required:
        if (!bearerToken) throw async::StateError("No access token for " + request.path);
        http.headers.add("authorization", "Bearer " + *bearerToken);
        break;
      case AuthMode::whenSet:
        if (bearerToken) http.headers.add("authorization", "Bearer " + *bearerToken);
        break;
      case AuthMode::none:
        break;
    }
    if (request.body) {
      http.headers.add("content-type", "application/json");
      http.body = toBytes(request.body->dump());
    } else if (request.rawBody) {
      if (request.rawContentType) http.headers.add("content-type", *request.rawContentType);
      http.body = std::move(*request.rawBody);
    }
    return endpointAnswer(httpClient->send(std::move(http)));
  } catch (...) {
    return async::Future<nlohmann::json>::error(std::current_exception());
  }
}

void Api::unexpectedResponse(const HttpResponse&, const Bytes& body) {
  std::optional<nlohmann::json> object;
  if (auto text = tryDecodeUtf8(body)) {
    try {
      auto parsed = parseJsonText(*text);
      if (parsed.is_object()) object = std::move(parsed);
    } catch (const FormatException&) {
    }
  }
  if (object && (object->contains("errcode") || object->contains("session") ||
                 object->contains("flows"))) {
    throw MatrixException(std::move(*object));
  }
  throw Exception("http error response");
}

}  // namespace matrix
