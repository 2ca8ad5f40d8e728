// Account, third-party identifier, capability, media-config and OpenID endpoints.

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/model/matrix_exception.hpp"

namespace matrix {
namespace {


EndpointRequest endpoint(std::string method, std::string path, AuthMode auth = AuthMode::required) {
  EndpointRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.auth = auth;
  return request;
}

// A body that starts with "auth" when there is one.
nlohmann::ordered_json withAuth(const std::shared_ptr<const AuthenticationData>& auth) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (auth) body["auth"] = auth->toJson();
  return body;
}

IdServerUnbindResult unbindResult(const nlohmann::json& answer, std::string_view operation) {
  const RecordReader read(answer, operation);
  const std::string text = read.required<std::string>("id_server_unbind_result");
  const auto result = fromWire<IdServerUnbindResult>(text);
  if (!result) read.fail("unknown unbind result \"" + text + "\"");
  return *result;
}

EndpointRequest emailTokenRequest(std::string path, std::string clientSecret, std::string email,
                                  std::int64_t sendAttempt) {
  auto request = endpoint("POST", std::move(path), AuthMode::none);
  request.body = nlohmann::ordered_json{{"client_secret", std::move(clientSecret)},
                                        {"email", std::move(email)},
                                        {"send_attempt", sendAttempt}};
  return request;
}

}  // namespace

async::Future<void> Api::changePassword(std::string newPassword,
                                        std::shared_ptr<const AuthenticationData> auth) const {
  auto request = endpoint("POST", "_matrix/client/v3/account/password", AuthMode::whenSet);
  request.body = withAuth(auth);
  (*request.body)["new_password"] = std::move(newPassword);
  co_await callEndpoint(std::move(request));
}

async::Future<IdServerUnbindResult> Api::deactivateAccount(
    std::shared_ptr<const AuthenticationData> auth) const {
  auto request = endpoint("POST", "_matrix/client/v3/account/deactivate", AuthMode::whenSet);
  request.body = withAuth(auth);
  (*request.body)["erase"] = true;
  co_return unbindResult(co_await callEndpoint(std::move(request)), "deactivateAccount");
}

async::Future<void> Api::add3PID(std::string clientSecret, std::string sid,
                                 std::shared_ptr<const AuthenticationData> auth) const {
  auto request = endpoint("POST", "_matrix/client/v3/account/3pid/add");
  request.body = withAuth(auth);
  (*request.body)["client_secret"] = std::move(clientSecret);
  (*request.body)["sid"] = std::move(sid);
  co_await callEndpoint(std::move(request));
}

async::Future<std::optional<std::vector<ThirdPartyIdentifier>>> Api::getAccount3PIDs() const {
  const nlohmann::json answer =
      co_await callEndpoint(endpoint("GET", "_matrix/client/v3/account/3pid"));
  co_return RecordReader(answer, "getAccount3PIDs").optionalListOf(
      "threepids",
      [](const nlohmann::json& entry) { return ThirdPartyIdentifier::fromJson(entry); });
}

async::Future<IdServerUnbindResult> Api::delete3pidFromAccount(
    std::string address, ThirdPartyIdentifierMedium medium) const {
  auto request = endpoint("POST", "_matrix/client/v3/account/3pid/delete");
  request.body =
      nlohmann::ordered_json{{"address", std::move(address)}, {"medium", wire(medium)}};
  co_return unbindResult(co_await callEndpoint(std::move(request)), "delete3pidFromAccount");
}

async::Future<RequestTokenResponse> Api::requestTokenToRegisterEmail(
    std::string clientSecret, std::string email, std::int64_t sendAttempt) const {
  co_return RequestTokenResponse::fromJson(co_await callEndpoint(
      emailTokenRequest("_matrix/client/v3/register/email/requestToken", std::move(clientSecret),
                        std::move(email), sendAttempt)));
}

async::Future<RequestTokenResponse> Api::requestTokenToResetPasswordEmail(
    std::string clientSecret, std::string email, std::int64_t sendAttempt) const {
  co_return RequestTokenResponse::fromJson(co_await callEndpoint(
      emailTokenRequest("_matrix/client/v3/account/password/email/requestToken",
                        std::move(clientSecret), std::move(email), sendAttempt)));
}

async::Future<Capabilities> Api::getCapabilities() const {
  const nlohmann::json answer =
      co_await callEndpoint(endpoint("GET", "_matrix/client/v3/capabilities"));
  co_return RecordReader(answer, "getCapabilities").requiredRecord(
      "capabilities", [](const nlohmann::json& json) { return Capabilities::fromJson(json); });
}

async::Future<MediaConfig> Api::getConfig() const {
  co_return MediaConfig::fromJson(
      co_await callEndpoint(endpoint("GET", "_matrix/media/v3/config")));
}

async::Future<MediaConfig> Api::getConfigAuthed() const {
  co_return MediaConfig::fromJson(
      co_await callEndpoint(endpoint("GET", "_matrix/client/v1/media/config")));
}

async::Future<Uri> Api::uploadContent(Bytes content, std::optional<std::string> contentType,
                                      std::optional<std::string> filename) const {
  auto request = endpoint("POST", "_matrix/media/v3/upload");
  request.query = EndpointQuery().text("filename", std::move(filename));
  request.rawBody = std::move(content);
  request.rawContentType = std::move(contentType);
  const nlohmann::json answer = co_await callEndpoint(std::move(request));
  const std::string address =
      RecordReader(answer, "uploadContent").required<std::string>("content_uri");
  if (!address.starts_with("mxc://")) throw Exception("Uri not an mxc URI");
  co_return Uri::parse(address);
}

async::Future<OpenIdCredentials> Api::requestOpenIdToken(std::string userId,
                                                         nlohmann::ordered_json body) const {
  auto request = endpoint(
      "POST", "_matrix/client/v3/user/" + Uri::encodeComponent(userId) + "/openid/request_token");
  request.body = std::move(body);
  co_return OpenIdCredentials::fromJson(co_await callEndpoint(std::move(request)));
}

}  // namespace matrix
