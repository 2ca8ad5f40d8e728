#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// Who signs in: the "identifier" of a login or password stage. Only written.
class AuthenticationIdentifier {
 public:
  explicit AuthenticationIdentifier(std::string type) : type(std::move(type)) {}
  virtual ~AuthenticationIdentifier() = default;

  std::string type;

  static constexpr auto fields = record::fields(
      "AuthenticationIdentifier", record::required("type", &AuthenticationIdentifier::type));

  // The identifier as its own kind writes it, through a base reference too.
  virtual nlohmann::ordered_json write() const { return record::write(*this); }
};

// A user by Matrix id or localpart ("m.id.user").
class AuthenticationUserIdentifier : public AuthenticationIdentifier {
 public:
  explicit AuthenticationUserIdentifier(std::string user, std::string type = "m.id.user")
      : AuthenticationIdentifier(std::move(type)), user(std::move(user)) {}

  std::string user;

  static constexpr auto fields =
      record::extend(AuthenticationIdentifier::fields, "AuthenticationUserIdentifier",
                     record::required("user", &AuthenticationUserIdentifier::user));

  nlohmann::ordered_json write() const override { return record::write(*this); }
};

// A user by a third-party address ("m.id.thirdparty", medium "email" or "msisdn").
class AuthenticationThirdPartyIdentifier : public AuthenticationIdentifier {
 public:
  AuthenticationThirdPartyIdentifier(std::string medium, std::string address,
                                     std::string type = "m.id.thirdparty")
      : AuthenticationIdentifier(std::move(type)),
        medium(std::move(medium)),
        address(std::move(address)) {}

  std::string medium;
  std::string address;

  static constexpr auto fields = record::extend(
      AuthenticationIdentifier::fields, "AuthenticationThirdPartyIdentifier",
      record::required("medium", &AuthenticationThirdPartyIdentifier::medium),
      record::required("address", &AuthenticationThirdPartyIdentifier::address));

  nlohmann::ordered_json write() const override { return record::write(*this); }
};

}  // namespace matrix
