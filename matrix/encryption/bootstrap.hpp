#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/encryption/ssss.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix::encryption {

class Encryption;

// The questions of a bootstrap run, in this order.
enum class BootstrapState {
  loading,
  askWipeSsss,
  askUseExistingSsss,
  askUnlockSsss,
  askBadSsss,
  askNewSsss,
  openExistingSsss,
  askWipeCrossSigning,
  askSetupCrossSigning,
  askWipeOnlineKeyBackup,
  askSetupOnlineKeyBackup,
  error,
  done,
};

// "BootstrapState." and the member's name.
std::string toString(BootstrapState state);

// An answer given in a state that does not ask it; nothing changed.
class BootstrapBadStateException : public std::runtime_error {
 public:
  explicit BootstrapBadStateException(const std::string& message)
      : std::runtime_error("BootstrapBadStateException: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// One guided run that sets up, repairs or reconnects the account's
// encryption identity: the secret-storage key (new, existing, or migrated
// from old keys), the cross-signing keys and the online key backup. Each
// question is a state; the owner answers by calling the matching operation,
// and hears every state change through `onUpdate`, run inside the
// assignment, so an answer given there runs nested in the step before.
//
// It talks to the network and waits for sync: it runs outside any sync
// answer, and every wait for an echo is bounded. A run is used once; the
// owner keeps it alive until it ends.
class Bootstrap : public std::enable_shared_from_this<Bootstrap> {
 public:
  using OnUpdate = std::function<void(Bootstrap&)>;
  // Secret type -> the keys it has a valid entry under.
  using Analysis = std::map<std::string, std::set<std::string>>;

  // How long the run waits for its new master key to be published.
  static constexpr tandrel::async::Duration kMasterKeyLimit = std::chrono::minutes(2);

  // A new run, already in its first question (onUpdate has heard it).
  static std::shared_ptr<Bootstrap> start(Encryption& encryption, OnUpdate onUpdate);
  Bootstrap(const Bootstrap&) = delete;
  Bootstrap& operator=(const Bootstrap&) = delete;

  BootstrapState state() const { return state_; }
  // Why the run went to `error`; none when an answer sent it there.
  std::exception_ptr error() const { return error_; }
  // The key in use for this run: new, or the existing default.
  OpenSSSS* newSsssKey() { return newSsssKey_ ? &*newSsssKey_ : nullptr; }
  // The old keys to unlock before answering `unlockedSsss`; none until
  // they are opened.
  std::map<std::string, OpenSSSS>* oldSsssKeys() { return oldSsssKeys_ ? &*oldSsssKeys_ : nullptr; }

  // Answers; each throws BootstrapBadStateException in another state.
  void wipeSsss(bool wipe);
  void useExistingSsss(bool use);
  void ignoreBadSecrets(bool ignore);
  void unlockedSsss();
  tandrel::async::Future<void> newSsss(std::optional<std::string> passphrase = std::nullopt);
  // Throws "Key not unlocked" while the existing key is locked.
  tandrel::async::Future<void> openExistingSsss();
  tandrel::async::Future<void> wipeCrossSigning(bool wipe);
  tandrel::async::Future<void> askSetupCrossSigning();
  void wipeOnlineKeyBackup(bool wipe);
  tandrel::async::Future<void> askSetupOnlineKeyBackup();

  // The first analysis of the run, with every type that has only invalid
  // entries under an empty set; a copy each time.
  Analysis analyzeSecrets();
  // The types without a valid key.
  std::set<std::string> badSecrets();
  // The keys to unlock so that every secret can be read: the default key
  // first when it holds any, then by `mostUsedKey` of what is left.
  std::vector<std::string> allNeededKeys();
  // The key that holds the FEWEST of the types (ties in the order met).
  static std::string mostUsedKey(const Analysis& analysis);

 private:
  Bootstrap(Encryption& encryption, OnUpdate onUpdate);
  void setState(BootstrapState state);
  void fail(const char* log, std::exception_ptr error);
  void migrateOldSsss();
  void checkCrossSigning();
  tandrel::async::Future<bool> setNewSsssKeyAsDefault();
  void checkOnlineKeyBackup();
  tandrel::async::Future<void> dehydratedDeviceSetup();
  tandrel::async::Future<void> waitForMasterKey(std::string publicKey);

  Encryption& encryption_;
  OnUpdate onUpdate_;
  BootstrapState state_ = BootstrapState::loading;
  std::optional<std::map<std::string, OpenSSSS>> oldSsssKeys_;
  std::optional<OpenSSSS> newSsssKey_;
  std::exception_ptr error_;
  bool newKeyPendingDefault_ = false;
  std::optional<Analysis> secretAnalysis_;
};

}  // namespace matrix::encryption
