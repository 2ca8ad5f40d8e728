#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/generated/model/matrix_keys.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

// The entries of an object read by the codec C; an entry C refuses is left
// out with a warning. The keys of other users' devices come from their
// servers: one that sends a bad record spoils no one else's.
template <class C>
struct ReadableEntries {
  template <class J>
  static auto read(const BasicRecordReader<J>& in, std::string_view key, const J& value) {
    std::map<std::string, decltype(C::read(in, key, value))> entries;
    const J& object = in.object(key, value);
    for (auto it = object.begin(); it != object.end(); ++it) {
      try {
        entries.emplace(it.key(), C::read(in, key, it.value()));
      } catch (const TypeError& e) {
        Logs::instance().w("Skipping an unreadable entry " + it.key() + " of " + std::string(key), e.what());
      }
    }
    return entries;
  }
  template <class J, class T>
  static J write(const std::map<std::string, T>& values) {
    return record::MapOf<C>::template write<J>(values);
  }
};

// The answer of the key query. Every key is optional; a device or
// cross-signing key that cannot be read is left out, while a mistyped key
// or level fails the whole read (TypeError).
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
      "QueryKeysResponse",
      record::optional<record::MapOf<ReadableEntries<record::Value<MatrixDeviceKeys>>>>(
          "device_keys", &QueryKeysResponse::deviceKeys),
      record::optional<record::MapOf<record::ObjectValue<>>>("failures",
                                                             &QueryKeysResponse::failures),
      record::optional<ReadableEntries<record::Value<MatrixCrossSigningKey>>>(
          "master_keys", &QueryKeysResponse::masterKeys),
      record::optional<ReadableEntries<record::Value<MatrixCrossSigningKey>>>(
          "self_signing_keys", &QueryKeysResponse::selfSigningKeys),
      record::optional<ReadableEntries<record::Value<MatrixCrossSigningKey>>>(
          "user_signing_keys", &QueryKeysResponse::userSigningKeys));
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
