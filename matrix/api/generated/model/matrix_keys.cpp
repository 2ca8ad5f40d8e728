/*
 * Builds signed key records from separate fields and picks out the public key of a cross-signing
 * key. The derived constructors hand the shared fields to the signable key and then store their
 * own.
 */
#include "matrix/api/generated/model/matrix_keys.hpp"

#include <utility>

#include "matrix/src/utils/async/errors.hpp"

namespace matrix {

// In the initializers the inner name is the parameter and the outer one the member. A constructor
// body would see the moved-from parameters under these names.
MatrixSignableKey::MatrixSignableKey(std::string userId, std::map<std::string, std::string> keys,
                                     Signatures signatures,
                                     std::optional<nlohmann::json> unsignedData)
    : userId(std::move(userId)),
      keys(std::move(keys)),
      signatures(std::move(signatures)),
      unsignedData(std::move(unsignedData)) {}

MatrixDeviceKeys::MatrixDeviceKeys(std::string userId, std::string deviceId,
                                   std::vector<std::string> algorithms,
                                   std::map<std::string, std::string> keys, Signatures signatures,
                                   std::optional<nlohmann::json> unsignedData)
    : MatrixSignableKey(std::move(userId), std::move(keys), std::move(signatures),
                        std::move(unsignedData)),
      deviceId(std::move(deviceId)),
      algorithms(std::move(algorithms)) {}

MatrixCrossSigningKey::MatrixCrossSigningKey(std::string userId, std::vector<std::string> usage,
                                             std::map<std::string, std::string> keys,
                                             Signatures signatures,
                                             std::optional<nlohmann::json> unsignedData)
    : MatrixSignableKey(std::move(userId), std::move(keys), std::move(signatures),
                        std::move(unsignedData)),
      usage(std::move(usage)) {}

const std::string& MatrixCrossSigningKey::identifier() const {
  // Dereferencing begin() of an empty map is undefined, so this check must come first. The
  // returned reference points into `keys` and lasts only as long as that entry.
  if (keys.empty()) throw tandrel::async::StateError("MatrixCrossSigningKey: no keys");
  return keys.begin()->second;
}

}  // namespace matrix
