/*
 * Reports how far an account's secret storage, cross-signing and key backup are set up, and drives
 * the bootstrap to create them or reconnect to them. The bootstrap calls back with its state, and
 * the callback switches on it and answers, at once or in a spawned coroutine. Callback and waiting
 * coroutine share a Run, whose completer carries the outcome: the done and error states settle it,
 * and so does an answer that throws. Set-up agrees to the wipes; restore refuses them and checks
 * the identity state before it starts.
 */
#include "matrix/src/crypto_setup_extension.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/bootstrap.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"

namespace matrix {

using encryption::Bootstrap;
using encryption::BootstrapState;
using tandrel::async::Future;

namespace {

constexpr const char* kBackupSecret = "m.megolm_backup.v1";

// One run of the bootstrap and the way its answers end it.
struct Run {
  tandrel::async::Completer<void> finished;
  // Filled by set-up alone, with the first key the bootstrap shows; restore leaves it empty.
  std::optional<std::string> recoveryKey;
};

// The first outcome wins: an error that comes after the run has settled is only logged, so the
// completer is never completed twice.
void fail(const std::shared_ptr<Run>& run, std::exception_ptr error) {
  if (run->finished.isCompleted()) {
    Logs::instance().e("Bootstrap error after completed", describeException(error));
    return;
  }
  run->finished.completeError(std::move(error));
}

// Turns an exception from an answer into the run's failure, so it does not escape into the
// bootstrap that is calling back.
void answerNow(const std::shared_ptr<Run>& run, const std::function<void()>& answer) {
  try {
    answer();
  } catch (...) {
    fail(run, std::current_exception());
  }
}

// An answer that takes its time; the run stays alive while it works.
void answerLater(const std::shared_ptr<Run>& run, Bootstrap& bootstrap,
                 std::function<Future<void>(Bootstrap&)> answer) {
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  tandrel::async::spawn([](std::shared_ptr<Run> run, std::shared_ptr<Bootstrap> bootstrap,
                           std::function<Future<void>(Bootstrap&)> answer) -> Future<void> {
    try {
      co_await answer(*bootstrap);
    } catch (...) {
      fail(run, std::current_exception());
    }
  }(run, bootstrap.shared_from_this(), std::move(answer)));
}

void shouldNotHappen(const std::shared_ptr<Run>& run, BootstrapState state) {
  fail(run, std::make_exception_ptr(
                std::runtime_error("Bootstrap state " + encryption::toString(state) + " should not happen!")));
}

// Settles the run on its last states; true when the state was one of them.
bool ended(const std::shared_ptr<Run>& run, Bootstrap& bootstrap) {
  if (bootstrap.state() == BootstrapState::error) {
    fail(run, bootstrap.error() ? bootstrap.error()
                                : std::make_exception_ptr(std::runtime_error("Bootstrap error!")));
    return true;
  }
  if (bootstrap.state() == BootstrapState::done) {
    // An answer may have failed the run before the bootstrap got this far; that earlier error then
    // stands.
    if (!run->finished.isCompleted()) run->finished.complete();
    return true;
  }
  return false;
}

encryption::Encryption& encryptionOf(Client& client) {
  if (!client.encryption()) throw std::runtime_error("End to end encryption not available!");
  return *client.encryption();
}

// Waits for the run, which the bootstrap keeps answering meanwhile.
Future<void> finish(std::shared_ptr<Run> run, std::shared_ptr<Bootstrap> bootstrap) {
  auto finished = run->finished.future();
  // The bootstrap parameter sits in this coroutine's frame and so keeps the object alive during
  // the wait. A failed run throws here, into the caller.
  co_await std::move(finished);
  (void)bootstrap;
}

}  // namespace

Future<CryptoIdentityState> getCryptoIdentityState(Client& client) {
  if (client.accountDataLoaded) co_await *client.accountDataLoaded;
  if (client.firstSyncDone) co_await *client.firstSyncDone;
  const auto userId = client.userID.value_or("");
  std::vector<BasicEvent> fetched;
  for (const char* type : {kBackupSecret, encryption::kSelfSigningSecret, encryption::kUserSigningSecret,
                           encryption::kMasterSecret}) {
    // Only what is missing is requested: with two of the four types present, two requests go out.
    if (client.accountData.count(type)) continue;
    try {
      fetched.emplace_back(type, co_await client.getAccountData(userId, type));
    } catch (const MatrixException& error) {
      // A type the server does not know just stays absent. Other errors end the call, so a failed
      // request is not mistaken for an identity that was never set up.
      if (error.errcode() != "M_NOT_FOUND") throw;
    }
  }
  // Through the store like any account data the server sends.
  if (!fetched.empty()) {
    SyncUpdate update;
    update.nextBatch = "";
    update.accountData = std::move(fetched);
    co_await client.handleSync(std::move(update));
  }
  CryptoIdentityState state;
  const auto& encryption = client.encryption();
  // Without encryption all four flags stay false.
  if (!encryption) co_return state;
  state.keyBackupEnabled = encryption->ssss().isSecret(kBackupSecret);
  state.crossSigningEnabled = encryption->crossSigning().enabled();
  state.initialized = state.keyBackupEnabled && state.crossSigningEnabled;
  // The second check is awaited only when the first gives true. This flag does not depend on
  // `initialized`.
  state.connected = co_await encryption->keyManager().isCached() && co_await encryption->crossSigning().isCached();
  co_return state;
}

Future<std::string> initCryptoIdentity(Client& client, std::optional<std::string> passphrase) {
  auto& encryption = encryptionOf(client);
  auto run = std::make_shared<Run>();
  auto bootstrap = encryption.bootstrap([run, passphrase](Bootstrap& bootstrap) {
    // Taken before the end check, so a key first visible in the last state is still caught.
    if (!run->recoveryKey && bootstrap.newSsssKey()) run->recoveryKey = bootstrap.newSsssKey()->recoveryKey();
    if (ended(run, bootstrap)) return;
    switch (bootstrap.state()) {
      case BootstrapState::askWipeSsss:
        // Capturing by reference is fine here because answerNow calls the lambda before it
        // returns. The answers given to answerLater outlive this callback, so they copy what they
        // need.
        return answerNow(run, [&] { bootstrap.wipeSsss(true); });
      case BootstrapState::askUseExistingSsss:
        return answerNow(run, [&] { bootstrap.useExistingSsss(false); });
      case BootstrapState::askUnlockSsss:
        return answerNow(run, [&] { bootstrap.unlockedSsss(); });
      case BootstrapState::askBadSsss:
        return answerNow(run, [&] { bootstrap.ignoreBadSecrets(true); });
      case BootstrapState::askNewSsss:
        return answerLater(run, bootstrap, [passphrase](Bootstrap& b) { return b.newSsss(passphrase); });
      case BootstrapState::openExistingSsss:
        // Using the existing storage was declined above, so being asked to open it ends the run
        // with an error.
        return shouldNotHappen(run, bootstrap.state());
      case BootstrapState::askWipeCrossSigning:
        return answerLater(run, bootstrap, [](Bootstrap& b) { return b.wipeCrossSigning(true); });
      case BootstrapState::askSetupCrossSigning:
        return answerLater(run, bootstrap, [](Bootstrap& b) { return b.askSetupCrossSigning(); });
      case BootstrapState::askWipeOnlineKeyBackup:
        return answerNow(run, [&] { bootstrap.wipeOnlineKeyBackup(true); });
      case BootstrapState::askSetupOnlineKeyBackup:
        return answerLater(run, bootstrap, [](Bootstrap& b) { return b.askSetupOnlineKeyBackup(); });
      // The remaining states need no answer; the run stays open until a later callback.
      default:
        return;
    }
  });
  co_await finish(run, std::move(bootstrap));
  // A run can end well without a key ever having been seen; that counts as a failure, since the
  // caller would have nothing to keep.
  if (!run->recoveryKey) throw std::runtime_error("Bootstrap error!");
  co_return *run->recoveryKey;
}

Future<void> restoreCryptoIdentity(Client& client, std::string keyOrPassphrase) {
  // Comes before the state check, which would otherwise report missing encryption as an identity
  // that is not initialized.
  auto& encryption = encryptionOf(client);
  const auto state = co_await getCryptoIdentityState(client);
  if (!state.initialized) {
    throw std::runtime_error(
        "Crypto identity is not initalized. Please check with `Client.getCryptoIdentityState()` first and run "
        "`Client.initCryptoIdentity()` once for this account.");
  }
  if (state.connected) {
    throw std::runtime_error(
        "Crypto identity is already connected. Please check with `Client.getCryptoIdentityState()`.");
  }
  auto run = std::make_shared<Run>();
  auto bootstrap = encryption.bootstrap([run, keyOrPassphrase](Bootstrap& bootstrap) {
    if (ended(run, bootstrap)) return;
    switch (bootstrap.state()) {
      case BootstrapState::askWipeSsss:
        return answerNow(run, [&] { bootstrap.wipeSsss(false); });
      case BootstrapState::askUseExistingSsss:
        return answerNow(run, [&] { bootstrap.useExistingSsss(true); });
      case BootstrapState::askUnlockSsss:
        return answerNow(run, [&] { bootstrap.unlockedSsss(); });
      case BootstrapState::askBadSsss:
        return answerNow(run, [&] { bootstrap.ignoreBadSecrets(false); });
      // These states would create something new in place of the existing identity, so they fail
      // the run.
      case BootstrapState::askNewSsss:
      case BootstrapState::askSetupCrossSigning:
      case BootstrapState::askSetupOnlineKeyBackup:
        return shouldNotHappen(run, bootstrap.state());
      case BootstrapState::openExistingSsss:
        // The unlock must succeed before the storage is opened. If it throws, opening is skipped
        // and answerLater passes the error to the run, and so to the caller.
        return answerLater(run, bootstrap, [keyOrPassphrase](Bootstrap& b) -> Future<void> {
          co_await b.newSsssKey()->unlock({.keyOrPassphrase = keyOrPassphrase});
          co_await b.openExistingSsss();
        });
      case BootstrapState::askWipeCrossSigning:
        return answerLater(run, bootstrap, [](Bootstrap& b) { return b.wipeCrossSigning(false); });
      case BootstrapState::askWipeOnlineKeyBackup:
        return answerNow(run, [&] { bootstrap.wipeOnlineKeyBackup(false); });
      default:
        return;
    }
  });
  co_await finish(run, std::move(bootstrap));
  // Reached only after a successful run. The same text is used again to sign, and signing is
  // skipped when it is already done.
  if (!encryption.crossSigning().isSelfSigned()) {
    co_await encryption.crossSigning().selfSign({.keyOrPassphrase = keyOrPassphrase});
  }
}

}  // namespace matrix
