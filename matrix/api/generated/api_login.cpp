/*
 * Runs the calls that can be made around signing in and out: discovery of server versions, support
 * contacts and auth metadata, the login itself, logout and the token's owner. Each coroutine
 * builds an Endpoint, awaits its JSON answer and reads that into a typed result, or drops it for
 * the logouts. The auth mode is what differs: discovery and login go out without a token,
 * getVersions adds one if it is set, and the logouts and getTokenOwner keep the default, which
 * requires one.
 */
#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/record.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

// With whenSet the call also works before login, and a token that is already set is still sent
// along.
async::Future<GetVersionsResponse> Api::getVersions() {
  co_return record::read<GetVersionsResponse>(
      co_await Endpoint::get("_matrix/client/versions").auth(AuthMode::whenSet).send(*this));
}

async::Future<GetWellknownSupportResponse> Api::getWellknownSupport() {
  co_return record::read<GetWellknownSupportResponse>(
      co_await Endpoint::get(".well-known/matrix/support").auth(AuthMode::none).send(*this));
}

async::Future<GetAuthMetadataResponse> Api::getAuthMetadata() {
  co_return record::read<GetAuthMetadataResponse>(
      co_await Endpoint::get("_matrix/client/v1/auth_metadata").auth(AuthMode::none).send(*this));
}

async::Future<std::optional<std::vector<LoginFlow>>> Api::getLoginFlows() {
  const nlohmann::json answer =
      co_await Endpoint::get("_matrix/client/v3/login").auth(AuthMode::none).send(*this);
  co_return RecordReader(answer, "getLoginFlows").optionalRecordList("flows", record::read<LoginFlow, nlohmann::json>);
}

// Absent optional arguments leave their key out of the body instead of sending null. The object is
// an ordered_json, so keys go out in the order they are added here, which is alphabetical.
async::Future<LoginResponse> Api::login(std::string type, std::string initialDeviceDisplayName,
                                        LoginArguments arguments) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (arguments.deviceId) body["device_id"] = *arguments.deviceId;
  if (arguments.identifier) body["identifier"] = arguments.identifier->write();
  body["initial_device_display_name"] = std::move(initialDeviceDisplayName);
  if (arguments.password) body["password"] = *arguments.password;
  // Written without a check, unlike its neighbours, so this key is in every login body.
  body["refresh_token"] = arguments.refreshToken;
  if (arguments.token) body["token"] = *arguments.token;
  body["type"] = std::move(type);
  if (arguments.user) body["user"] = *arguments.user;

  co_return record::read<LoginResponse>(co_await Endpoint::post("_matrix/client/v3/login")
                                        .auth(AuthMode::none)
                                        .body(std::move(body))
                                        .send(*this));
}

async::Future<void> Api::logout() {
  co_await Endpoint::post("_matrix/client/v3/logout").send(*this);
}

async::Future<void> Api::logoutAll() {
  co_await Endpoint::post("_matrix/client/v3/logout/all").send(*this);
}

async::Future<TokenOwnerInfo> Api::getTokenOwner() {
  co_return record::read<TokenOwnerInfo>(
      co_await Endpoint::get("_matrix/client/v3/account/whoami").send(*this));
}

}  // namespace matrix
