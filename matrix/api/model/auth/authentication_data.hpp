#pragma once

// The "auth" object of user-interactive authentication, by stage. Only
// written: each record writes its base's keys first, then its own.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/model/auth/authentication_identifier.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// A stage that needs nothing but its type and the session ("m.login.dummy",
// a stage done in a browser), or the session alone.
class AuthenticationData {
 public:
  explicit AuthenticationData(std::optional<std::string> type = std::nullopt,
                              std::optional<std::string> session = std::nullopt)
      : type(std::move(type)), session(std::move(session)) {}
  virtual ~AuthenticationData() = default;

  std::optional<std::string> type;
  std::optional<std::string> session;

  static constexpr auto fields =
      record::fields("AuthenticationData", record::optional("type", &AuthenticationData::type),
                     record::optional("session", &AuthenticationData::session));

  // The stage as its own kind writes it, through a base reference too.
  virtual nlohmann::ordered_json write() const { return record::write(*this); }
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

  std::string password;
  AuthenticationUserIdentifier identifier;

  static constexpr auto fields = record::extend(
      AuthenticationData::fields, "AuthenticationPassword",
      record::required("password", &AuthenticationPassword::password),
      record::required("identifier", &AuthenticationPassword::identifier));

  nlohmann::ordered_json write() const override { return record::write(*this); }
};

// The client secret and session id of a third-party validation.
struct ThreepidCreds {
  std::string sid;
  std::string clientSecret;

  static constexpr auto fields =
      record::fields("ThreepidCreds", record::required("sid", &ThreepidCreds::sid),
                     record::required("client_secret", &ThreepidCreds::clientSecret));
};

// The e-mail stage ("m.login.email.identity").
class AuthenticationThreePidCreds : public AuthenticationData {
 public:
  explicit AuthenticationThreePidCreds(ThreepidCreds threepidCreds,
                                       std::optional<std::string> session = std::nullopt,
                                       std::optional<std::string> type = "m.login.email.identity")
      : AuthenticationData(std::move(type), std::move(session)),
        threepidCreds(std::move(threepidCreds)) {}

  ThreepidCreds threepidCreds;

  static constexpr auto fields = record::extend(
      AuthenticationData::fields, "AuthenticationThreePidCreds",
      record::required("threepid_creds", &AuthenticationThreePidCreds::threepidCreds));

  nlohmann::ordered_json write() const override { return record::write(*this); }
};

}  // namespace matrix
