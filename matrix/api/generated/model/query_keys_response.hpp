#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/matrix_keys.hpp"

namespace matrix {

// The answer of the key query. Every key is optional; a device or
// cross-signing key that is not an object fails the whole read.
struct QueryKeysResponse {
  // user id -> device id -> keys
  std::optional<std::map<std::string, std::map<std::string, MatrixDeviceKeys>>> deviceKeys;
  // server name -> error object
  std::optional<std::map<std::string, nlohmann::json>> failures;
  // user id -> key
  std::optional<std::map<std::string, MatrixCrossSigningKey>> masterKeys;
  std::optional<std::map<std::string, MatrixCrossSigningKey>> selfSigningKeys;
  std::optional<std::map<std::string, MatrixCrossSigningKey>> userSigningKeys;

  // TypeError on a mistyped key or record.
  static QueryKeysResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;
};

// The answer of the key claim.
struct ClaimKeysResponse {
  // server name -> error object
  std::optional<std::map<std::string, nlohmann::json>> failures;
  // user id -> device id -> (key id -> key object)
  std::map<std::string, std::map<std::string, nlohmann::json>> oneTimeKeys;

  // TypeError without "one_time_keys" or on a mistyped level.
  static ClaimKeysResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const ClaimKeysResponse&) const = default;
};

}  // namespace matrix
