#pragma once

// A user's cross-signing identity for tests on the stateful homeserver:
// its three private keys, uploaded as the bootstrap does and kept as
// secrets of secret storage.
//
//   const CrossSigningIdentity alice;
//   auto key = alice.setUp(device);   // the unlocked secret-storage key

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/cross_signing.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/test_device.hpp"

namespace tandrel::testing {

struct CrossSigningIdentity {
  matrix::olm::PkSigning master = matrix::olm::PkSigning::create();
  matrix::olm::PkSigning selfSigning = matrix::olm::PkSigning::create();
  matrix::olm::PkSigning userSigning = matrix::olm::PkSigning::create();

  static matrix::MatrixCrossSigningKey keyRecord(const std::string& userId, const std::string& usage,
                                                 const matrix::olm::PkSigning& key,
                                                 const matrix::olm::PkSigning* signer) {
    nlohmann::json object = {{"user_id", userId},
                             {"usage", {usage}},
                             {"keys", {{"ed25519:" + key.publicKey(), key.publicKey()}}}};
    if (signer) {
      object["signatures"][userId]["ed25519:" + signer->publicKey()] = signer->sign(matrix::signingText(object));
    }
    return matrix::record::read<matrix::MatrixCrossSigningKey>(object);
  }

  // Uploads the public keys for the client's user; the client answers the
  // password question.
  void upload(matrix::Client& client) const {
    const auto userId = client.userID.value();
    runUntilComplete(client.uiaRequestBackground([&](std::shared_ptr<const matrix::AuthenticationData> auth) {
      return client.uploadCrossSigningKeys(std::move(auth), keyRecord(userId, "master", master, nullptr),
                                           keyRecord(userId, "self_signing", selfSigning, &master),
                                           keyRecord(userId, "user_signing", userSigning, &master));
    }));
  }

  // Uploads the public keys (the device answers the password question) and
  // stores the private ones under a new default key, cached on `device`.
  matrix::encryption::OpenSSSS setUp(TestDevice& device) const {
    upload(*device.client);
    auto& ssss = device.encryption().ssss();
    auto key = runUntilComplete(ssss.createKey());
    runUntilComplete(ssss.setDefaultKeyId(key.keyId()));
    runUntilComplete(key.store(matrix::encryption::kMasterSecret, master.privateKey()));
    runUntilComplete(key.store(matrix::encryption::kSelfSigningSecret, selfSigning.privateKey()));
    runUntilComplete(key.store(matrix::encryption::kUserSigningSecret, userSigning.privateKey()));
    return key;
  }
};

}  // namespace tandrel::testing
