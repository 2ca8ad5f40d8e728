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

async::Future<nlohmann::json> Api::callEndpoint(Endpoint endpoint) const {
  try {
    if (!httpClient) throw async::StateError("No HTTP client");
    // Resolution would drop a "." or ".." segment, even escaped, and move the
    // call to another endpoint.
    refuseDotSegments(endpoint.path());
    if (!homeserver) throw async::StateError("No homeserver specified");
    return endpointAnswer(httpClient->send(std::move(endpoint).toHttp(*homeserver, bearerToken)));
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
