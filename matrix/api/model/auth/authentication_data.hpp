#pragma once

// The "auth" object of user-interactive authentication, by stage. Only
// written: each record writes its base's keys first, then its own.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/auth/authentication_identifier.hpp"

namespace matrix {

// A stage that needs nothing but its type and the session ("m.login.dummy",
// a stage done in a browser), or the session alone.
class AuthenticationData {
 public:
  explicit AuthenticationData(std::optional<std::string> type = std::nullopt,
                              std::optional<std::string> session = std::nullopt)
      : type(std::move(type)), session(std::move(session)) {}
  virtual ~AuthenticationData() = default;

  std::optional<std::string> type;     // "type", written when set
  std::optional<std::string> session;  // "session", written when set

  virtual nlohmann::ordered_json toJson() const;
};

// The password stage ("m.login.password").
class AuthenticationPassword : public AuthenticationData {
 public:
  AuthenticationPassword(std::string password, AuthenticationUserIdentifier identifier,
                         std::optional<std::string> session = std::nullopt,
                         std::optional<std::string> type = "m.login.password")
      : AuthenticationData(std::move(type), std::move(session)),
        password(std::move(password)),
        identifier(std::move(identifier)) {}

  std::string password;                     // "password", always written
  AuthenticationUserIdentifier identifier;  // "identifier", always written

  nlohmann::ordered_json toJson() const override;
};

// The client secret and session id of a third-party validation.
struct ThreepidCreds {
  std::string sid;           // "sid"
  std::string clientSecret;  // "client_secret"

  nlohmann::ordered_json toJson() const;
};

// The e-mail stage ("m.login.email.identity").
class AuthenticationThreePidCreds : public AuthenticationData {
 public:
  explicit AuthenticationThreePidCreds(ThreepidCreds threepidCreds,
                                       std::optional<std::string> session = std::nullopt,
                                       std::optional<std::string> type = "m.login.email.identity")
      : AuthenticationData(std::move(type), std::move(session)),
        threepidCreds(std::move(threepidCreds)) {}

  ThreepidCreds threepidCreds;  // "threepid_creds"

  nlohmann::ordered_json toJson() const override;
};

}  // namespace matrix
