// Account, third-party identifier, capability, media-config and OpenID endpoints.

#include "matrix/api/generated/api.hpp"
#include "matrix/api/utils/json_read.hpp"
#include "matrix/api/model/matrix_exception.hpp"

namespace matrix {
namespace {

// A body that starts with "auth" when there is one.
nlohmann::ordered_json withAuth(const std::shared_ptr<const AuthenticationData>& auth) {
  // Starting from object() makes the body {} rather than JSON null when there is no auth, and
  // ordered_json keeps insertion order, so "auth" stays ahead of whatever the caller adds
  // afterwards.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (auth) body["auth"] = auth->write();
  return body;
}

// Shared by deactivateAccount and delete3pidFromAccount, whose answers carry the same field. The
// operation name goes to the reader so that an error can name the call that failed.
IdServerUnbindResult unbindResult(const nlohmann::json& answer, std::string_view operation) {
  const RecordReader read(answer, operation);
  const std::string text = read.required<std::string>("id_server_unbind_result");
  const auto result = fromWire<IdServerUnbindResult>(text);
  // An unknown text has to end here: the dereference below relies on fail not returning, since the
  // optional is empty in that case.
  if (!result) read.fail("unknown unbind result \"" + text + "\"");
  return *result;
}

// Mails a token to `email`; sent without the access token. The API object is
// used only before the call is sent.
async::Future<RequestTokenResponse> requestEmailToken(const Api& api, EndpointPath<0> path,
                                                      std::string clientSecret, std::string email,
                                                      std::int64_t sendAttempt) {
  // The strings are taken by value, so the coroutine owns them while it is suspended. Nothing here
  // counts attempts; sendAttempt goes out as the number the caller gave.
  co_return record::read<RequestTokenResponse>(
      co_await Endpoint::post(path)
          .auth(AuthMode::none)
          .body({{"client_secret", std::move(clientSecret)},
                 {"email", std::move(email)},
                 {"send_attempt", sendAttempt}})
          .send(api));
}

}  // namespace

// A null auth leaves the "auth" key out of the body altogether. The server's answer is dropped, so
// a failure can only reach the caller as an exception from the awaited call.
async::Future<void> Api::changePassword(std::string newPassword,
                                        std::shared_ptr<const AuthenticationData> auth) const {
  auto body = withAuth(auth);
  body["new_password"] = std::move(newPassword);
  co_await Endpoint::post("_matrix/client/v3/account/password")
      .auth(AuthMode::whenSet)
      .body(std::move(body))
      .send(*this);
}

async::Future<IdServerUnbindResult> Api::deactivateAccount(
    std::shared_ptr<const AuthenticationData> auth) const {
  auto body = withAuth(auth);
  // Erasure is requested on each deactivation; the caller has no parameter to turn it off.
  body["erase"] = true;
  co_return unbindResult(co_await Endpoint::post("_matrix/client/v3/account/deactivate")
                             .auth(AuthMode::whenSet)
                             .body(std::move(body))
                             .send(*this),
                         "deactivateAccount");
}

// Takes the same optional auth as changePassword, but leaves the builder's own authorization mode
// in place instead of choosing whenSet.
async::Future<void> Api::add3PID(std::string clientSecret, std::string sid,
                                 std::shared_ptr<const AuthenticationData> auth) const {
  auto body = withAuth(auth);
  body["client_secret"] = std::move(clientSecret);
  body["sid"] = std::move(sid);
  co_await Endpoint::post("_matrix/client/v3/account/3pid/add").body(std::move(body)).send(*this);
}

// The optional around the vector lets a caller tell an answer without "threepids" from one that
// holds an empty list.
async::Future<std::optional<std::vector<ThirdPartyIdentifier>>> Api::getAccount3PIDs() const {
  const nlohmann::json answer =
      co_await Endpoint::get("_matrix/client/v3/account/3pid").send(*this);
  co_return RecordReader(answer, "getAccount3PIDs").optionalListOf(
      "threepids",
      [](const nlohmann::json& entry) { return record::read<ThirdPartyIdentifier>(entry); });
}

// The medium is sent as its wire text, not as the enum's number. The answer goes through the same
// strict check as in deactivateAccount.
async::Future<IdServerUnbindResult> Api::delete3pidFromAccount(
    std::string address, ThirdPartyIdentifierMedium medium) const {
  co_return unbindResult(
      co_await Endpoint::post("_matrix/client/v3/account/3pid/delete")
          .body({{"address", std::move(address)}, {"medium", wire(medium)}})
          .send(*this),
      "delete3pidFromAccount");
}

// Not a coroutine itself: it hands on the future of requestEmailToken. This and the password
// variant below differ only in the path.
async::Future<RequestTokenResponse> Api::requestTokenToRegisterEmail(
    std::string clientSecret, std::string email, std::int64_t sendAttempt) const {
  return requestEmailToken(*this, "_matrix/client/v3/register/email/requestToken",
                           std::move(clientSecret), std::move(email), sendAttempt);
}

async::Future<RequestTokenResponse> Api::requestTokenToResetPasswordEmail(
    std::string clientSecret, std::string email, std::int64_t sendAttempt) const {
  return requestEmailToken(*this, "_matrix/client/v3/account/password/email/requestToken",
                           std::move(clientSecret), std::move(email), sendAttempt);
}

async::Future<Capabilities> Api::getCapabilities() const {
  // The answer is kept in a local so that it outlives the reader built over it.
  const nlohmann::json answer =
      co_await Endpoint::get("_matrix/client/v3/capabilities").send(*this);
  // The record sits one level down, under "capabilities", so it is unwrapped here instead of
  // reading the whole answer as the record.
  co_return RecordReader(answer, "getCapabilities").requiredRecord(
      "capabilities", record::read<Capabilities, nlohmann::json>);
}

async::Future<MediaConfig> Api::getConfig() const {
  co_return record::read<MediaConfig>(co_await Endpoint::get("_matrix/media/v3/config").send(*this));
}

// Yields the same record as getConfig, from the path under client/v1 instead of media/v3.
async::Future<MediaConfig> Api::getConfigAuthed() const {
  co_return record::read<MediaConfig>(
      co_await Endpoint::get("_matrix/client/v1/media/config").send(*this));
}

// Sends the bytes as a raw body, not as JSON. The content type travels with the body, while the
// file name goes into the query.
async::Future<Uri> Api::uploadContent(Bytes content, std::optional<std::string> contentType,
                                      std::optional<std::string> filename) const {
  const nlohmann::json answer =
      co_await Endpoint::post("_matrix/media/v3/upload")
          .query(EndpointQuery().text("filename", std::move(filename)))
          .rawBody(std::move(content), std::move(contentType))
          .send(*this);
  const std::string address =
      RecordReader(answer, "uploadContent").required<std::string>("content_uri");
  if (!address.starts_with("mxc://")) throw Exception("Uri not an mxc URI");
  co_return Uri::parse(address);
}

// The body is sent as the caller built it; only userId is placed in the path.
async::Future<OpenIdCredentials> Api::requestOpenIdToken(std::string userId,
                                                         nlohmann::ordered_json body) const {
  co_return record::read<OpenIdCredentials>(
      co_await Endpoint::post("_matrix/client/v3/user/{}/openid/request_token", userId)
          .body(std::move(body))
          .send(*this));
}

}  // namespace matrix
