#pragma once

// The chat-backup page's state and actions, without GTK: for one account it
// finds out whether a crypto identity (secret storage with the key backup,
// cross-signing) exists and whether this device holds it, then sets up a
// new one (a passphrase or none, then the recovery key to keep), restores
// it on this device (by a verification from another device, or by the
// passphrase or recovery key typed or read from a file), or replaces it
// (reset). Once this device is connected it leaves for "/rooms".
//
//   BootstrapViewModel model({.client = client, .crypto = std::make_shared<ClientCryptoSetup>(client),
//                             .keyring = keyring, .l10n = l10n, .reset = false, .go = go});
//   model.setPassphrase("Correct horse 1!");  // the checks follow each change
//   model.setOrSkipPassphrase(model.passphrase());
//
// The recovery key goes into the keyring only when the user ticks the box,
// under "ssss_recovery_key_<user id>", and is deleted after every failed
// unlock; its file is written readable by the user alone.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/matrix_sdk_extensions/crypto_setup_extension.hpp"
#include "app/widgets/page_controller.hpp"
#include "matrix/src/utils/async/future.hpp"

namespace matrix {
class Client;
}

namespace tandrel::l10n {
class L10n;
}

namespace tandrel::app {

class SecureStorage;

enum class BootstrapScreen { loading, restore, newPassphrase, storeRecoveryKey };

// The five rules of a new passphrase.
struct PassphraseChecks {
  bool passphrasesMatch = false;
  bool hasMinLength = false;
  bool hasUpperAndLowerCase = false;
  bool hasSpecialCharacter = false;
  bool hasNumber = false;

  bool allMet() const {
    return passphrasesMatch && hasMinLength && hasUpperAndLowerCase && hasSpecialCharacter && hasNumber;
  }
  bool operator==(const PassphraseChecks&) const = default;
};

class BootstrapViewModel : public PageController {
 public:
  static constexpr int kMinPassphraseLength = 12;
  // The secrets are awaited this many times more after the first look.
  static constexpr int kSecretPolls = 10;
  static constexpr std::chrono::seconds kSecretPollInterval{1};
  static constexpr std::chrono::milliseconds kSnackBarDuration{4000};
  static constexpr const char* kKeyringPrefix = "ssss_recovery_key_";

  struct Options {
    std::shared_ptr<matrix::Client> client;
    std::shared_ptr<CryptoSetup> crypto;
    // The desktop keyring; none keeps no copy of the recovery key.
    std::shared_ptr<SecureStorage> keyring;
    std::shared_ptr<const l10n::L10n> l10n;
    // The page's "reset" flag.
    bool reset = false;
    // Leaves the page for a location ("/rooms").
    std::function<void(std::string location)> go;
    // Offers the report of a failure (the error reporter); none logs it.
    std::function<void(std::string message, std::exception_ptr error)> reportError;
  };

  // Every field mutable by the actions only, in the page's order.
  struct State {
    std::optional<std::string> recoveryKey;
    bool isLoading = false;
    std::exception_ptr error;
    std::optional<CryptoIdentityState> cryptoIdentityState;
    bool resetMode = false;
    std::shared_ptr<Verification> keyVerification;
    std::optional<std::vector<ConnectedDevice>> connectedDevices;
    bool obscureText = true;
    bool waitingForKeys = false;
    bool noKeysTransmitted = false;
    bool passphrasesMatch = false;
    bool hasMinLength = false;
    bool hasUpperAndLowerCase = false;
    bool hasSpecialCharacter = false;
    bool hasNumber = false;
    bool passphraseOrRecoveryKeyEntered = false;
    bool recoveryKeyDownloaded = false;
    bool recoveryKeyStoredInSecureStorage = false;
  };

  // Starts finding out the identity state at once.
  explicit BootstrapViewModel(Options options);
  ~BootstrapViewModel() override;

  const State& state() const { return state_; }
  const std::shared_ptr<matrix::Client>& client() const { return options_.client; }
  bool reset() const { return options_.reset; }
  BootstrapScreen screen() const;
  // The title of the screen shown.
  std::string title() const;
  // The view may draw the continue button of the passphrase screen.
  bool canContinueWithPassphrase() const;
  // This device holds the identity and the page was not opened to reset it:
  // the page leaves after the frame that shows it.
  bool shouldLeave() const;

  // The three text fields, as typed.
  const std::string& recoveryKeyText() const { return recoveryKeyText_; }
  const std::string& passphrase() const { return passphrase_; }
  const std::string& repeatPassphrase() const { return repeatPassphrase_; }
  void setRecoveryKeyText(std::string text);
  void setPassphrase(std::string text);
  void setRepeatPassphrase(std::string text);

  // Actions started by the page without waiting for them.
  void setOrSkipPassphrase(std::optional<std::string> passphrase);
  void unlock();
  void openRecoveryKeyFile();
  void retryKeyVerification();
  void startResetAccount();
  void toggleObscureText();
  void toggleRecoveryKeyDownloaded(bool value);
  void toggleRecoveryKeyStoredInSecureStorage(bool value);
  void goToRoomsPageAfterSuccess();
  // The close button: "/rooms" at once when resetting, else after the user
  // confirms the skip warning.
  void close();
  // The reset button of the restore screen: after the user confirms.
  void confirmResetAccount();
  // The continue button of the store screen.
  void continueToRooms();

  // The rules as the passphrase screen shows them.
  static PassphraseChecks checkPassphrase(const std::string& passphrase, const std::string& repeated);
  // "QuorvelChat-Recovery-Key-<local time, ISO 8601>.txt".
  static std::string recoveryKeyFileName(std::chrono::system_clock::time_point now);
  // One byte per UTF-16 unit of the key: its low byte.
  static std::string recoveryKeyFileBytes(const std::string& recoveryKey);
  std::string keyringEntry() const;

  // The running work (tests): the first look (identity, devices, request,
  // keyring) is over; the secrets are being polled for.
  bool looked() const { return looked_; }
  bool polling() const { return polling_; }

 private:
  async::Future<void> init();
  async::Future<void> setOrSkipPassphraseRun(std::optional<std::string> passphrase);
  async::Future<void> unlockRun();
  async::Future<void> openRecoveryKeyFileRun();
  async::Future<void> retryKeyVerificationRun();
  async::Future<void> waitForSecrets();
  async::Future<void> toggleRecoveryKeyDownloadedRun(bool value);
  async::Future<void> toggleRecoveryKeyStoredRun(bool value);
  async::Future<void> deleteKeyringEntry();
  void follow(std::shared_ptr<Verification> verification);
  void onKeyVerificationUpdate();
  void cancelKeyVerification();
  void checkCanCreatePassphrase();
  void report(const std::string& message, std::exception_ptr error);

  Options options_;
  State state_;
  std::string recoveryKeyText_;
  std::string passphrase_;
  std::string repeatPassphrase_;
  bool looked_ = false;
  bool polling_ = false;
};

}  // namespace tandrel::app
