#pragma once

// The signed key records of the key endpoints: one device's identity keys
// and the cross-signing keys of a user. The encryption builds its device and
// cross-signing keys on them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace matrix {

// A key record with its owner, its keys and their signatures. Keeps the JSON
// object it was read from, so keys it does not model survive a read and
// write. Compares by identity.
class MatrixSignableKey {
 public:
  // user id -> key id -> signature
  using Signatures = std::map<std::string, std::map<std::string, std::string>>;

  MatrixSignableKey(std::string userId, std::map<std::string, std::string> keys,
                    Signatures signatures = {}, std::optional<nlohmann::json> unsignedData = {});
  // TypeError without a text "user_id", or without "keys" as an object of
  // texts. Malformed "signatures" and "unsigned" read as empty and absent.
  explicit MatrixSignableKey(const nlohmann::json& json);
  virtual ~MatrixSignableKey() = default;

  MatrixSignableKey(const MatrixSignableKey&) = default;
  MatrixSignableKey& operator=(const MatrixSignableKey&) = default;
  MatrixSignableKey(MatrixSignableKey&&) = default;
  MatrixSignableKey& operator=(MatrixSignableKey&&) = default;

  std::string userId;
  std::map<std::string, std::string> keys;  // key id -> key
  Signatures signatures;
  std::optional<nlohmann::json> unsignedData;  // "unsigned"

  // The object the record was read from (empty when built from fields).
  const nlohmann::json& sourceJson() const { return json_; }

  // The kept object with "user_id", "keys", "signatures" and, when present,
  // "unsigned" written over it.
  virtual nlohmann::json toJson() const;

 private:
  nlohmann::json json_ = nlohmann::json::object();
};

// One device's identity keys, as uploaded and as a key query answers them.
class MatrixDeviceKeys : public MatrixSignableKey {
 public:
  MatrixDeviceKeys(std::string userId, std::string deviceId, std::vector<std::string> algorithms,
                   std::map<std::string, std::string> keys, Signatures signatures = {},
                   std::optional<nlohmann::json> unsignedData = {});
  // As the signable key, and TypeError without a text "device_id"; malformed
  // "algorithms" reads as an empty list.
  explicit MatrixDeviceKeys(const nlohmann::json& json);

  static MatrixDeviceKeys fromJson(const nlohmann::json& json) { return MatrixDeviceKeys(json); }

  std::string deviceId;
  std::vector<std::string> algorithms;

  nlohmann::json toJson() const override;
};

// A master, self-signing or user-signing key.
class MatrixCrossSigningKey : public MatrixSignableKey {
 public:
  MatrixCrossSigningKey(std::string userId, std::vector<std::string> usage,
                        std::map<std::string, std::string> keys, Signatures signatures = {},
                        std::optional<nlohmann::json> unsignedData = {});
  // As the signable key; malformed "usage" reads as an empty list.
  explicit MatrixCrossSigningKey(const nlohmann::json& json);

  static MatrixCrossSigningKey fromJson(const nlohmann::json& json) {
    return MatrixCrossSigningKey(json);
  }

  std::vector<std::string> usage;

  // The public key: the first value of `keys` in key order. StateError when
  // there are no keys.
  const std::string& identifier() const;

  nlohmann::json toJson() const override;
};

}  // namespace matrix
