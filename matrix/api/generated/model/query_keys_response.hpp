#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/matrix_keys.hpp"
#include "matrix/api/utils/record.hpp"

namespace matrix {

// The answer of the key query. Every key is optional; a device or
// cross-signing key that is not an object fails the whole read, as does a
// mistyped key or record (TypeError).
struct QueryKeysResponse {
  // user id -> device id -> keys
  std::optional<std::map<std::string, std::map<std::string, MatrixDeviceKeys>>> deviceKeys;
  // server name -> error object
  std::optional<std::map<std::string, nlohmann::json>> failures;
  // user id -> key
  std::optional<std::map<std::string, MatrixCrossSigningKey>> masterKeys;
  std::optional<std::map<std::string, MatrixCrossSigningKey>> selfSigningKeys;
  std::optional<std::map<std::string, MatrixCrossSigningKey>> userSigningKeys;

  static constexpr auto fields = record::fields(
      "QueryKeysResponse", record::optional("device_keys", &QueryKeysResponse::deviceKeys),
      record::optional<record::MapOf<record::ObjectValue<>>>("failures",
                                                             &QueryKeysResponse::failures),
      record::optional("master_keys", &QueryKeysResponse::masterKeys),
      record::optional("self_signing_keys", &QueryKeysResponse::selfSigningKeys),
      record::optional("user_signing_keys", &QueryKeysResponse::userSigningKeys));
};

// The answer of the key claim. TypeError without "one_time_keys" or on a
// mistyped level.
struct ClaimKeysResponse {
  // server name -> error object
  std::optional<std::map<std::string, nlohmann::json>> failures;
  // user id -> device id -> (key id -> key object)
  std::map<std::string, std::map<std::string, nlohmann::json>> oneTimeKeys;

  static constexpr auto fields = record::fields(
      "ClaimKeysResponse",
      record::optional<record::MapOf<record::ObjectValue<>>>("failures",
                                                             &ClaimKeysResponse::failures),
      record::required<record::MapOf<record::MapOf<record::ObjectValue<>>>>(
          "one_time_keys", &ClaimKeysResponse::oneTimeKeys));

  bool operator==(const ClaimKeysResponse&) const = default;
};

}  // namespace matrix
