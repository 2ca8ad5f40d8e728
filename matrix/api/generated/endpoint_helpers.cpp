/*
 * Assembles an endpoint call from separate path segments and sends it through Api::callEndpoint.
 */
#include "matrix/api/generated/endpoint_helpers.hpp"

#include <exception>
#include <stdexcept>

#include "matrix/src/utils/uri.hpp"

namespace matrix::endpoint {

std::string path(const std::vector<std::string>& segments) {
  std::string result;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) result += '/';
    // Escaping each segment before joining keeps a slash inside an id from splitting it: {"rooms",
    // "a/b"} gives "rooms/a%2Fb". An empty list gives an empty path.
    result += Uri::encodeComponent(segments[i]);
  }
  return result;
}

async::Future<nlohmann::json> send(const Api& api, Call call) {
  EndpointRequest request;
  request.path = path(call.segments);
  request.method = call.method;
  request.auth = call.auth;
  request.body = std::move(call.body);
  request.query = std::move(call.query);
  return api.callEndpoint(std::move(request));
}

}  // namespace matrix::endpoint
