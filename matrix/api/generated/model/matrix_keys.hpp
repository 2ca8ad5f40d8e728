#pragma once

// The signed key records of the key endpoints: one device's identity keys
// and the cross-signing keys of a user. The encryption builds its device and
// cross-signing keys on them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// A key record with its owner, its keys and their signatures. Keeps the JSON
// object it was read from, so keys it does not model survive a read and
// write. Compares by identity.
//
// TypeError without a text "user_id", or without "keys" as an object of
// texts. Malformed "signatures" and "unsigned" read as empty and absent.
class MatrixSignableKey {
 public:
  // user id -> key id -> signature
  using Signatures = std::map<std::string, std::map<std::string, std::string>>;

  // Only text signatures under object values count; anything else is skipped
  // quietly, and a user left without signatures is left out.
  struct SignaturesValue {
    template <class J>
    static Signatures read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
      Signatures result;
      for (auto user = in.object(key, value).begin(); user != value.end(); ++user) {
        if (!user->is_object()) continue;
        for (auto signature = user->begin(); signature != user->end(); ++signature) {
          if (signature->is_string()) {
            result[user.key()][signature.key()] = signature->template get<std::string>();
          }
        }
      }
      return result;
    }
    template <class J>
    static J write(const Signatures& signatures) {
      return J(signatures);
    }
  };

  MatrixSignableKey() = default;
  MatrixSignableKey(std::string userId, std::map<std::string, std::string> keys,
                    Signatures signatures = {}, std::optional<nlohmann::json> unsignedData = {});
  virtual ~MatrixSignableKey() = default;

  MatrixSignableKey(const MatrixSignableKey&) = default;
  MatrixSignableKey& operator=(const MatrixSignableKey&) = default;
  MatrixSignableKey(MatrixSignableKey&&) = default;
  MatrixSignableKey& operator=(MatrixSignableKey&&) = default;

  std::string userId;
  std::map<std::string, std::string> keys;  // key id -> key
  Signatures signatures;
  std::optional<nlohmann::json> unsignedData;

  // The object the record was read from (empty when built from fields).
  const nlohmann::json& sourceJson() const { return json_; }

 private:
  nlohmann::json json_ = nlohmann::json::object();

 public:
  // The kept object with the keys below written over it.
  static constexpr auto fields = record::fields(
      "MatrixSignableKey", record::source(&MatrixSignableKey::json_),
      record::required("user_id", &MatrixSignableKey::userId),
      record::required("keys", &MatrixSignableKey::keys),
      record::lenient<SignaturesValue>("signatures", &MatrixSignableKey::signatures),
      record::lenient<record::ObjectValue<>>("unsigned", &MatrixSignableKey::unsignedData));
};

// One device's identity keys, as uploaded and as a key query answers them.
// As the signable key, and TypeError without a text "device_id"; malformed
// "algorithms" reads as an empty list.
class MatrixDeviceKeys : public MatrixSignableKey {
 public:
  MatrixDeviceKeys() = default;
  MatrixDeviceKeys(std::string userId, std::string deviceId, std::vector<std::string> algorithms,
                   std::map<std::string, std::string> keys, Signatures signatures = {},
                   std::optional<nlohmann::json> unsignedData = {});

  std::string deviceId;
  std::vector<std::string> algorithms;

  static constexpr auto fields = record::extend(
      MatrixSignableKey::fields, "MatrixDeviceKeys",
      record::required("device_id", &MatrixDeviceKeys::deviceId),
      record::lenient("algorithms", &MatrixDeviceKeys::algorithms));
};

// A master, self-signing or user-signing key. As the signable key; malformed
// "usage" reads as an empty list.
class MatrixCrossSigningKey : public MatrixSignableKey {
 public:
  MatrixCrossSigningKey() = default;
  MatrixCrossSigningKey(std::string userId, std::vector<std::string> usage,
                        std::map<std::string, std::string> keys, Signatures signatures = {},
                        std::optional<nlohmann::json> unsignedData = {});

  std::vector<std::string> usage;

  static constexpr auto fields =
      record::extend(MatrixSignableKey::fields, "MatrixCrossSigningKey",
                     record::lenient("usage", &MatrixCrossSigningKey::usage));

  // The public key: the first value of `keys` in key order. StateError when
  // there are no keys.
  const std::string& identifier() const;
};

}  // namespace matrix
