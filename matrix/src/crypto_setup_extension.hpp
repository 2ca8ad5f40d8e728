#pragma once

// The account's crypto identity (secret storage, cross-signing and the
// online key backup) as the app's key set-up sees it: its state, a set-up
// from scratch, and a restore on this device from the recovery key or
// passphrase. Set-up and restore each run one bootstrap and answer all of
// its questions themselves.

#include <optional>
#include <string>

#include "matrix/src/utils/async/future.hpp"

namespace matrix {

class Client;

struct CryptoIdentityState {
  // This device holds the backup key and both cross-signing private keys
  // in its secret cache.
  bool connected = false;
  // The three cross-signing private keys are stored secrets.
  bool crossSigningEnabled = false;
  // keyBackupEnabled and crossSigningEnabled.
  bool initialized = false;
  // The backup key is a stored secret.
  bool keyBackupEnabled = false;

  bool operator==(const CryptoIdentityState&) const = default;
};

// Waits for the stored account data and the first sync, and fetches the
// secret types the account data lacks from the server first.
tandrel::async::Future<CryptoIdentityState> getCryptoIdentityState(Client& client);
// Wipes whatever there was and sets up a new identity: a new default key
// (from the passphrase, or random), new cross-signing keys and a new backup
// version. Gives the new recovery key, which the user must keep.
tandrel::async::Future<std::string> initCryptoIdentity(Client& client,
                                                      std::optional<std::string> passphrase = std::nullopt);
// Connects this device to the existing identity through the default key,
// unlocked with the text, and self-signs it. InvalidPassphraseException
// when the text does not fit.
tandrel::async::Future<void> restoreCryptoIdentity(Client& client, std::string keyOrPassphrase);

}  // namespace matrix
