#include "matrix/api/generated/endpoint_helpers.hpp"

#include <exception>
#include <stdexcept>

#include "matrix/src/utils/uri.hpp"

namespace matrix::endpoint {

std::string path(const std::vector<std::string>& segments) {
  std::string result;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == "." || segments[i] == "..") {
      throw std::invalid_argument("\"" + segments[i] + "\" cannot be a path parameter");
    }
    if (i > 0) result += '/';
    result += Uri::encodeComponent(segments[i]);
  }
  return result;
}

async::Future<nlohmann::json> send(const Api& api, Call call) {
  EndpointRequest request;
  try {
    request.path = path(call.segments);
  } catch (...) {
    return async::Future<nlohmann::json>::error(std::current_exception());
  }
  request.method = call.method;
  request.auth = call.auth;
  request.body = std::move(call.body);
  request.query = std::move(call.query);
  return api.callEndpoint(std::move(request));
}

}  // namespace matrix::endpoint
