#include "matrix/api/generated/api.hpp"

#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {
namespace {

EndpointRequest endpoint(std::string method, std::string path, AuthMode auth) {
  EndpointRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.auth = auth;
  return request;
}

template <typename T, typename Read>
async::Future<T> readAnswer(async::Future<nlohmann::json> answer, Read read) {
  co_return read(co_await answer);
}

async::Future<void> ignoreAnswer(async::Future<nlohmann::json> answer) { co_await answer; }

std::optional<std::vector<LoginFlow>> readLoginFlows(const nlohmann::json& json) {
  return RecordReader(json, "getLoginFlows")
      .optionalRecordList("flows", record::read<LoginFlow, nlohmann::json>);
}

}  // namespace

async::Future<GetVersionsResponse> Api::getVersions() {
  return readAnswer<GetVersionsResponse>(
      callEndpoint(endpoint("GET", "_matrix/client/versions", AuthMode::whenSet)),
      GetVersionsResponse::fromJson);
}

async::Future<GetWellknownSupportResponse> Api::getWellknownSupport() {
  return readAnswer<GetWellknownSupportResponse>(
      callEndpoint(endpoint("GET", ".well-known/matrix/support", AuthMode::none)),
      record::read<GetWellknownSupportResponse, nlohmann::json>);
}

async::Future<GetAuthMetadataResponse> Api::getAuthMetadata() {
  return readAnswer<GetAuthMetadataResponse>(
      callEndpoint(endpoint("GET", "_matrix/client/v1/auth_metadata", AuthMode::none)),
      GetAuthMetadataResponse::fromJson);
}

async::Future<std::optional<std::vector<LoginFlow>>> Api::getLoginFlows() {
  return readAnswer<std::optional<std::vector<LoginFlow>>>(
      callEndpoint(endpoint("GET", "_matrix/client/v3/login", AuthMode::none)), readLoginFlows);
}

async::Future<LoginResponse> Api::login(std::string type, std::string initialDeviceDisplayName,
                                        LoginArguments arguments) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (arguments.deviceId) body["device_id"] = *arguments.deviceId;
  if (arguments.identifier) body["identifier"] = arguments.identifier->toJson();
  body["initial_device_display_name"] = std::move(initialDeviceDisplayName);
  if (arguments.password) body["password"] = *arguments.password;
  body["refresh_token"] = arguments.refreshToken;
  if (arguments.token) body["token"] = *arguments.token;
  body["type"] = std::move(type);
  if (arguments.user) body["user"] = *arguments.user;

  auto request = endpoint("POST", "_matrix/client/v3/login", AuthMode::none);
  request.body = std::move(body);
  return readAnswer<LoginResponse>(callEndpoint(std::move(request)), LoginResponse::fromJson);
}

async::Future<void> Api::logout() {
  return ignoreAnswer(callEndpoint(endpoint("POST", "_matrix/client/v3/logout", AuthMode::required)));
}

async::Future<void> Api::logoutAll() {
  return ignoreAnswer(
      callEndpoint(endpoint("POST", "_matrix/client/v3/logout/all", AuthMode::required)));
}

async::Future<TokenOwnerInfo> Api::getTokenOwner() {
  return readAnswer<TokenOwnerInfo>(
      callEndpoint(endpoint("GET", "_matrix/client/v3/account/whoami", AuthMode::required)),
      TokenOwnerInfo::fromJson);
}

}  // namespace matrix
