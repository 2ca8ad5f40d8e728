/*
 * Sends requests to the homeserver and turns each answer into a JSON object or an exception.
 * request builds the endpoint and passes the pending response to requestAnswer, which waits for
 * it, decodes the text and sorts it by status and shape. Failures inside request's try block also
 * reach the caller through the returned future, not as a direct throw.
 */
#include "matrix/api/matrix_api.hpp"

#include "matrix/api/utils/answer_text.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

async::Future<nlohmann::json> requestAnswer(async::Future<StreamedResponse> sent) {
  const HttpResponse answer = co_await readResponse(std::move(sent));
  std::string text = decodeAnswerText(answer);
  // Thrown with the bare text before any parsing, since the body of a server error need not be
  // JSON.
  if (answer.statusCode >= 500 && answer.statusCode <= 599) throw Exception(text);
  // A top-level array arrives as the "chunk" of an object.
  if (text.starts_with('[') && text.ends_with(']')) text = "{\"chunk\":" + text + "}";
  nlohmann::json json = parseJsonText(text);
  if (!json.is_object() && !json.is_null()) {
    throw TypeError(std::string("Expected a JSON object as the answer, got ") + json.type_name());
  }
  // Null passes the shape check above so that a 4xx answer with a null body still ends as
  // MatrixException; a 200 with null fails on the next line.
  if (answer.statusCode >= 400 && answer.statusCode <= 499) throw MatrixException(answer);
  if (json.is_null()) throw TypeError("Expected a JSON object as the answer, got null");
  co_return json;
}

// Drops only the JSON; an error in the answer is rethrown by the await.
async::Future<void> ignoreResult(async::Future<nlohmann::json> answer) { co_await answer; }

const char* methodOf(RequestType type) {
  switch (type) {
    case RequestType::GET: return "GET";
    case RequestType::POST: return "POST";
    case RequestType::PUT: return "PUT";
    case RequestType::DELETE: return "DELETE";
  }
  // Reached only by a value that is none of the enumerators.
  return "GET";
}

}  // namespace

std::string toString(RequestType type) { return std::string("RequestType.") + methodOf(type); }

// dump throws on a string that is not valid UTF-8; request catches that and returns it in its
// future.
std::string RequestData::encode() const { return json_ ? json_->dump() : text_; }

async::Future<nlohmann::json> MatrixApi::request(RequestType type, std::string action,
                                                 RequestData data,
                                                 std::optional<QueryParameters> query) const {
  if (!homeserver) {
    return async::Future<nlohmann::json>::error(BareTextError("No homeserver specified."));
  }
  try {
    if (!httpClient) throw async::StateError("No HTTP client");
    const std::string body = data.encode();
    // Characters that cannot stand in a path are escaped; escapes already in
    // the action stay as they are.
    auto endpoint = Endpoint(methodOf(type), "_matrix" + action).auth(AuthMode::whenSet);
    if (query) endpoint = std::move(endpoint).query(EndpointQuery(std::move(*query)));
    // GET and DELETE go out without a body, whatever data holds.
    if (type == RequestType::POST || type == RequestType::PUT) {
      endpoint = std::move(endpoint).rawBody(toBytes(body), "application/json");
    }
    // The future is returned, not awaited, so the catch below covers only building and starting
    // the request; later failures come through the future itself.
    return requestAnswer(httpClient->send(std::move(endpoint).toHttp(*homeserver, bearerToken)));
  } catch (...) {
    return async::Future<nlohmann::json>::error(std::current_exception());
  }
}

void MatrixApi::bodySizeExceeded() { throw EventTooLarge(); }

async::Future<void> MatrixApi::deletePusher(PusherId pusher) const {
  nlohmann::ordered_json body = record::write(pusher);
  // In the Matrix protocol a null kind is what deletes a pusher, so the key has to be present as
  // null and not left out.
  body["kind"] = nullptr;
  return ignoreResult(request(RequestType::POST, "/client/v3/pushers/set", std::move(body)));
}

}  // namespace matrix
