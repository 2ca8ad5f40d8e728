#pragma once

// The request of an endpoint operation, built in one way:
//
//   co_return record::read<TokenOwnerInfo>(
//       co_await Endpoint::get("_matrix/client/v3/account/whoami").send(*this));
//   co_await Endpoint::put("_matrix/client/v3/rooms/{}/typing/{}", roomId, userId)
//       .body(std::move(body))
//       .send(*this);

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/async/future.hpp"
#include "matrix/src/utils/bytes.hpp"
#include "matrix/src/utils/http_client.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

class Api;

using QueryParameters = Uri::QueryParameters;

// How an endpoint sends the access token.
enum class AuthMode {
  required,  // always; without a token the call fails before sending
  whenSet,   // only when a token is set
  none,      // never
};

// The query parameters of an endpoint, in the endpoint's order. A parameter
// without a value is left out. An endpoint that takes query parameters always
// has a query component, so with none given its address ends in "?".
class EndpointQuery {
 public:
  EndpointQuery() = default;
  // Parameters that all have a value, in order.
  explicit EndpointQuery(QueryParameters parameters) : parameters_(std::move(parameters)) {}

  EndpointQuery& text(std::string key, std::optional<std::string> value);
  EndpointQuery& integer(std::string key, std::optional<std::int64_t> value);
  EndpointQuery& boolean(std::string key, std::optional<bool> value);
  // The key once per element, in order.
  EndpointQuery& list(std::string key, const std::optional<std::vector<std::string>>& values);

  const QueryParameters& parameters() const { return parameters_; }

 private:
  QueryParameters parameters_;
};

// An endpoint's fixed path, relative and starting "_matrix/", with "{}" where
// each path parameter goes. A path whose "{}" do not match the parameters in
// number does not compile.
template <std::size_t Parameters>
class EndpointPath {
 public:
  consteval EndpointPath(const char* text) : text_(text) {
    std::size_t placeholders = 0;
    for (std::size_t i = 0; i + 1 < text_.size(); ++i) {
      if (text_[i] == '{' && text_[i + 1] == '}') ++placeholders;
    }
    if (placeholders != Parameters) throw "the path's {} and the parameters differ in number";
  }

  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <typename... Parameters>
using EndpointPathOf = std::type_identity_t<EndpointPath<sizeof...(Parameters)>>;

class Endpoint;

// How an endpoint of one HTTP method starts: Endpoint::get(path, parameters...).
class EndpointMethod {
 public:
  explicit constexpr EndpointMethod(const char* name) : name_(name) {}

  // The endpoint's path with each parameter escaped as one segment by
  // Uri::encodeComponent ("!room:x" -> "!room%3Ax"). The token is required
  // unless auth() says otherwise; there is no query and no body.
  template <std::convertible_to<std::string_view>... Parameters>
  Endpoint operator()(EndpointPathOf<Parameters...> path, const Parameters&... parameters) const;

 private:
  static std::string fill(std::string_view path,
                          std::initializer_list<std::string_view> parameters);

  const char* name_;
};

class Endpoint {
 public:
  static constexpr EndpointMethod get{"GET"};
  static constexpr EndpointMethod post{"POST"};
  static constexpr EndpointMethod put{"PUT"};
  static constexpr EndpointMethod del{"DELETE"};

  // A path whose parameters are already escaped, used as it is.
  Endpoint(std::string method, std::string escapedPath)
      : method_(std::move(method)), path_(std::move(escapedPath)) {}

  Endpoint auth(AuthMode mode) &&;
  Endpoint query(EndpointQuery query) &&;
  // Written compact in the object's own key order, as "application/json".
  Endpoint body(nlohmann::ordered_json body) &&;
  // Bytes sent as they are, with a content type only when one is given.
  Endpoint rawBody(Bytes body, std::optional<std::string> contentType) &&;

  // Sends through api.callEndpoint; the answer's JSON.
  async::Future<nlohmann::json> send(const Api& api) &&;

  const std::string& path() const { return path_; }

  // The HTTP request: the path and query resolved against `homeserver`, the
  // token as "authorization" by the mode, the body with its "content-type".
  // StateError when the mode requires a token and there is none.
  HttpRequest toHttp(const Uri& homeserver, const std::optional<std::string>& token) &&;

 private:
  std::string method_;
  std::string path_;
  std::optional<EndpointQuery> query_;
  AuthMode auth_ = AuthMode::required;
  std::optional<nlohmann::ordered_json> body_;
  std::optional<Bytes> rawBody_;
  std::optional<std::string> rawContentType_;
};

template <std::convertible_to<std::string_view>... Parameters>
Endpoint EndpointMethod::operator()(EndpointPathOf<Parameters...> path,
                                    const Parameters&... parameters) const {
  return Endpoint(name_, fill(path.text(), {std::string_view(parameters)...}));
}

// The answer itself, for operations that give it whole; TypeError when it is
// no object.
nlohmann::json answerObject(nlohmann::json answer);

}  // namespace matrix
