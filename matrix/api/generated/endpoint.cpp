/*
 * Turns the description of an API call into an HTTP request. EndpointQuery gathers parameters,
 * fill builds the escaped path, and the chained setters collect auth, query and body.
 * Endpoint::send then hands the finished object to Api::callEndpoint, and toHttp makes the request
 * from it, using up the Endpoint on the way.
 */
#include "matrix/api/generated/endpoint.hpp"

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_kind.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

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
    // The key is copied for each element because it is used again. An empty list adds nothing,
    // just like an absent one.
    for (const auto& value : *values) parameters_.emplace_back(key, value);
  }
  return *this;
}

// --- Endpoint ---------------------------------------------------------------

std::string EndpointMethod::fill(std::string_view path,
                                 std::initializer_list<std::string_view> parameters) {
  std::string result;
  auto parameter = parameters.begin();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{' && i + 1 < path.size() && path[i + 1] == '}') {
      // Can't run past the last parameter, because EndpointPath checks the number of placeholders
      // at compile time. Inserted text isn't scanned again, so a parameter that itself contains
      // "{}" stays plain text.
      result += Uri::encodeComponent(*parameter++);
      // Skips the closing brace; the loop's own step skips the opening one.
      ++i;
    } else {
      result += path[i];
    }
  }
  return result;
}

// The setters work only on temporaries or moved objects and return the Endpoint by value. Setting
// the same thing twice keeps the last value.
Endpoint Endpoint::auth(AuthMode mode) && {
  auth_ = mode;
  return std::move(*this);
}

Endpoint Endpoint::query(EndpointQuery query) && {
  query_ = std::move(query);
  return std::move(*this);
}

Endpoint Endpoint::body(nlohmann::ordered_json body) && {
  body_ = std::move(body);
  return std::move(*this);
}

Endpoint Endpoint::rawBody(Bytes body, std::optional<std::string> contentType) && {
  rawBody_ = std::move(body);
  rawContentType_ = std::move(contentType);
  return std::move(*this);
}

async::Future<nlohmann::json> Endpoint::send(const Api& api) && {
  return api.callEndpoint(std::move(*this));
}

HttpRequest Endpoint::toHttp(const Uri& homeserver, const std::optional<std::string>& token) && {
  UriParts reference;
  // Copied, not moved, since the error message below still needs it.
  reference.path = path_;
  // An empty query still counts as set, which is how the "?" gets into the address.
  if (query_) reference.query = Uri::makeQuery(query_->parameters());

  HttpRequest http;
  http.method = std::move(method_);
  http.url = homeserver.resolve(Uri::build(std::move(reference))).toString();
  if (auth_ == AuthMode::required && !token) {
    throw async::StateError("No access token for " + path_);
  }
  // In whenSet mode a missing token just means no header.
  if (auth_ != AuthMode::none && token) http.headers.add("authorization", "Bearer " + *token);
  // The JSON body wins if both kinds were set.
  if (body_) {
    http.headers.add("content-type", "application/json");
    http.body = toBytes(body_->dump());
  } else if (rawBody_) {
    if (rawContentType_) http.headers.add("content-type", *rawContentType_);
    http.body = std::move(*rawBody_);
  }
  return http;
}

nlohmann::json answerObject(nlohmann::json answer) {
  if (!answer.is_object()) {
    throw TypeError("Expected a JSON object as the answer but got \"" +
                    std::string(jsonKindName(answer)) + "\"");
  }
  return answer;
}

}  // namespace matrix
