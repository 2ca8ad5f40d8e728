/*
 * Takes an endpoint call from request to answer: it checks and sends the request, reads the body,
 * and accepts status 200 alone. The callEndpoint functions are no coroutines: they send before
 * returning, and free coroutines that hold no Api read the answer, which is why the object may be
 * gone by then.
 */
#include "matrix/api/generated/api.hpp"

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/answer_text.hpp"
#include "matrix/api/utils/path_segment.hpp"

namespace matrix {
namespace {

// Takes the future by value so that it lives in the coroutine's frame across the suspension.
async::Future<std::string> endpointAnswerText(async::Future<StreamedResponse> sent) {
  const HttpResponse answer = co_await readResponse(std::move(sent));
  if (answer.statusCode != 200) Api::unexpectedResponse(answer, answer.body);
  co_return decodeUtf8Leniently(answer.body);
}

async::Future<nlohmann::json> endpointAnswer(async::Future<StreamedResponse> sent) {
  co_return parseJsonText(co_await endpointAnswerText(std::move(sent)));
}

}  // namespace

async::Future<StreamedResponse> Api::sendEndpoint(Endpoint endpoint) const {
  if (!httpClient) throw async::StateError("No HTTP client");
  // Resolution would drop a "." or ".." segment, even escaped, and move the
  // call to another endpoint.
  refuseDotSegments(endpoint.path());
  if (!homeserver) throw async::StateError("No homeserver specified");
  // toHttp consumes the endpoint, so its path has to be checked before this.
  return httpClient->send(std::move(endpoint).toHttp(*homeserver, bearerToken));
}

async::Future<nlohmann::json> Api::callEndpoint(Endpoint endpoint) const {
  try {
    return endpointAnswer(sendEndpoint(std::move(endpoint)));
  } catch (...) {
    // A failure before sending becomes a failed future, so callers meet it where they await the
    // answer.
    return async::Future<nlohmann::json>::error(std::current_exception());
  }
}

async::Future<std::string> Api::callEndpointText(Endpoint endpoint) const {
  try {
    return endpointAnswerText(sendEndpoint(std::move(endpoint)));
  } catch (...) {
    return async::Future<std::string>::error(std::current_exception());
  }
}

async::Future<std::string> Api::endpointText(StreamedResponse answer) {
  return endpointAnswerText(async::Future<StreamedResponse>::value(std::move(answer)));
}

void Api::unexpectedResponse(const HttpResponse& response, const Bytes& body) {
  std::optional<nlohmann::json> object;
  // A body that is no UTF-8, no JSON or no object leaves this empty and ends in the plain
  // exception: "[]" does, {"errcode": "M_FORBIDDEN"} does not.
  if (auto text = tryDecodeUtf8(body)) {
    try {
      auto parsed = parseJsonText(*text);
      if (parsed.is_object()) object = std::move(parsed);
    } catch (const FormatException&) {
    }
  }
  if (object && (object->contains("errcode") || object->contains("session") ||
                 object->contains("flows"))) {
    throw MatrixException(std::move(*object), response.headers, response.statusCode);
  }
  throw Exception("http error response");
}

}  // namespace matrix
