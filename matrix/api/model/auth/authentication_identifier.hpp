#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace matrix {

// Who signs in: the "identifier" of a login or password stage. Only written.
class AuthenticationIdentifier {
 public:
  explicit AuthenticationIdentifier(std::string type) : type(std::move(type)) {}
  virtual ~AuthenticationIdentifier() = default;

  std::string type;  // "type", always written

  virtual nlohmann::ordered_json toJson() const;
};

// A user by Matrix id or localpart ("m.id.user").
class AuthenticationUserIdentifier : public AuthenticationIdentifier {
 public:
  explicit AuthenticationUserIdentifier(std::string user, std::string type = "m.id.user")
      : AuthenticationIdentifier(std::move(type)), user(std::move(user)) {}

  std::string user;  // "user"

  nlohmann::ordered_json toJson() const override;
};

// A user by a third-party address ("m.id.thirdparty", medium "email" or "msisdn").
class AuthenticationThirdPartyIdentifier : public AuthenticationIdentifier {
 public:
  AuthenticationThirdPartyIdentifier(std::string medium, std::string address,
                                     std::string type = "m.id.thirdparty")
      : AuthenticationIdentifier(std::move(type)),
        medium(std::move(medium)),
        address(std::move(address)) {}

  std::string medium;   // "medium"
  std::string address;  // "address"

  nlohmann::ordered_json toJson() const override;
};

}  // namespace matrix
