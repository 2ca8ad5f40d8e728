/*
 * Runs the setup, unlocking and reset of an account's encryption identity as coroutines that write
 * into one state_ and then call notifyChanged() for the view. init() looks up the identity, may
 * start a verification and may fill in a stored recovery key. From then on screen() derives the
 * page from state_, so an action moves the user on by changing fields, not by naming a screen. A
 * finished verification leads to waitForSecrets(), a typed or loaded key to unlockRun(), a new
 * passphrase to setOrSkipPassphraseRun(). Closures hold a plain this, so verification callbacks
 * must be unhooked before the model goes.
 */
#include "app/pages/bootstrap/bootstrap_view_model.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "app/utils/localized_exception_extension.hpp"
#include "app/utils/private_files.hpp"
#include "app/utils/secure_storage.hpp"
#include "app/utils/uncaught_errors.hpp"
#include "app/widgets/page_dialogs.hpp"
#include "l10n/l10n.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/async/background.hpp"
#include "matrix/src/utils/async/clock.hpp"

namespace tandrel::app {
namespace {

using matrix::Logs;

// Characters outside this list, such as '-', '_' or a space, do not meet the special character
// rule.
constexpr std::string_view kSpecialCharacters = "!@#$%^&*(),.?\":{}|<>";

// Compares single bytes, which works on UTF-8 because the bytes of a multi-byte character lie
// outside the ASCII ranges asked for. An accented capital therefore does not count as upper case.
bool containsAny(const std::string& text, char from, char to) {
  return std::any_of(text.begin(), text.end(), [&](char c) { return c >= from && c <= to; });
}

// UTF-16 code units, as the rules count length.
long utf16Length(const std::string& text) {
  // Ten ASCII letters and one emoji beyond U+FFFF give 10 + 2 = 12 units, though the text has 14
  // bytes.
  glong units = 0;
  gunichar2* converted = g_utf8_to_utf16(text.c_str(), static_cast<glong>(text.size()), nullptr, &units, nullptr);
  // Text that is not valid UTF-8 has no conversion, so its byte count is used instead.
  if (!converted) return static_cast<long>(text.size());
  g_free(converted);
  return units;
}

// An exception_ptr cannot be inspected directly, so it is rethrown to learn its type. The pointer
// must not be null.
bool isWrongKey(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const matrix::encryption::InvalidPassphraseException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// For " key\n" first is 1 and last is 3, so three characters from index 1 remain. Text of nothing
// but white space gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

// resetMode is set before init() starts, because screen() reads it as soon as the identity state
// is known.
BootstrapViewModel::BootstrapViewModel(Options options) : options_(std::move(options)) {
  state_.resetMode = options_.reset;
  spawn([this] { return init(); });
}

// onUpdate holds a plain this, so it is cleared before the cancel can change the verification's
// state and call back into a dying object.
BootstrapViewModel::~BootstrapViewModel() {
  // The cancel's own update finds nobody listening.
  if (state_.keyVerification) state_.keyVerification->onUpdate = nullptr;
  cancelKeyVerification();
}

// The order of the tests matters: resetMode takes an initialized identity past the restore screen
// to newPassphrase, and only a recoveryKey then leads to storeRecoveryKey.
BootstrapScreen BootstrapViewModel::screen() const {
  if (!state_.cryptoIdentityState) return BootstrapScreen::loading;
  if (state_.cryptoIdentityState->initialized && !state_.resetMode) return BootstrapScreen::restore;
  if (!state_.recoveryKey) return BootstrapScreen::newPassphrase;
  return BootstrapScreen::storeRecoveryKey;
}

std::string BootstrapViewModel::title() const {
  const auto& l10n = *options_.l10n;
  switch (screen()) {
    case BootstrapScreen::loading: return std::string(l10n.loadingPleaseWait());
    case BootstrapScreen::restore: return std::string(l10n.restoreCryptoIdentity());
    case BootstrapScreen::newPassphrase:
      return std::string(state_.resetMode ? l10n.resetCryptoIdentity() : l10n.setUpCryptoIdentity());
    case BootstrapScreen::storeRecoveryKey:
      return std::string(state_.resetMode ? l10n.youAreReadyToStart() : l10n.setUpCryptoIdentity());
  }
  return "";
}

bool BootstrapViewModel::canContinueWithPassphrase() const {
  return state_.passphrasesMatch && state_.hasNumber && state_.hasSpecialCharacter && state_.hasUpperAndLowerCase &&
         state_.hasMinLength && !state_.isLoading;
}

// Reads the flag the page was opened with, not state_.resetMode, which the restore screen can also
// switch on later.
bool BootstrapViewModel::shouldLeave() const {
  return state_.cryptoIdentityState && state_.cryptoIdentityState->connected && !options_.reset;
}

std::string BootstrapViewModel::keyringEntry() const {
  return std::string(kKeyringPrefix) + options_.client->userID.value_or("");
}

PassphraseChecks BootstrapViewModel::checkPassphrase(const std::string& passphrase, const std::string& repeated) {
  PassphraseChecks checks;
  checks.passphrasesMatch = !passphrase.empty() && passphrase == repeated;
  checks.hasMinLength = utf16Length(passphrase) >= kMinPassphraseLength;
  checks.hasUpperAndLowerCase = containsAny(passphrase, 'A', 'Z') && containsAny(passphrase, 'a', 'z');
  checks.hasSpecialCharacter = passphrase.find_first_of(kSpecialCharacters) != std::string::npos;
  checks.hasNumber = containsAny(passphrase, '0', '9');
  return checks;
}

std::string BootstrapViewModel::recoveryKeyFileName(std::chrono::system_clock::time_point now) {
  // Rounding down keeps the fraction between 0 and 999999 microseconds, also for times before
  // 1970, where a plain cast would give a negative rest.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
  const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&time, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char fraction[16];
  // Whole milliseconds get three digits, anything finer six: 5000 microseconds become ".005", 5250
  // become ".005250".
  if (micros % 1000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(micros / 1000));
  } else {
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
  }
  return std::string("QuorvelChat-Recovery-Key-") + stamp + fraction + ".txt";
}

// An ASCII key comes out unchanged. Other text does not survive as UTF-8: "é" shrinks from two
// bytes to the single byte 0xE9. Text that cannot be converted is returned as it is.
std::string BootstrapViewModel::recoveryKeyFileBytes(const std::string& recoveryKey) {
  glong units = 0;
  gunichar2* converted =
      g_utf8_to_utf16(recoveryKey.c_str(), static_cast<glong>(recoveryKey.size()), nullptr, &units, nullptr);
  if (!converted) return recoveryKey;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(units));
  for (glong i = 0; i < units; ++i) bytes.push_back(static_cast<char>(converted[i] & 0xff));
  g_free(converted);
  return bytes;
}

// Notifies only when the field turns from empty to filled or back: typing "abc" notifies once, at
// "a".
void BootstrapViewModel::setRecoveryKeyText(std::string text) {
  recoveryKeyText_ = std::move(text);
  const bool entered = !recoveryKeyText_.empty();
  if (entered == state_.passphraseOrRecoveryKeyEntered) return;
  state_.passphraseOrRecoveryKeyEntered = entered;
  notifyChanged();
}

void BootstrapViewModel::setPassphrase(std::string text) {
  passphrase_ = std::move(text);
  checkCanCreatePassphrase();
}

void BootstrapViewModel::setRepeatPassphrase(std::string text) {
  repeatPassphrase_ = std::move(text);
  checkCanCreatePassphrase();
}

// Both fields are checked again after a change to either, since passphrasesMatch depends on the
// two together.
void BootstrapViewModel::checkCanCreatePassphrase() {
  const auto checks = checkPassphrase(passphrase_, repeatPassphrase_);
  state_.passphrasesMatch = checks.passphrasesMatch;
  state_.hasMinLength = checks.hasMinLength;
  state_.hasUpperAndLowerCase = checks.hasUpperAndLowerCase;
  state_.hasSpecialCharacter = checks.hasSpecialCharacter;
  state_.hasNumber = checks.hasNumber;
  notifyChanged();
}

// Each step needs the one before: the identity decides whether there is anything to restore, the
// device list whether a verification has a partner. looked_ is set on both normal ways out.
async::Future<void> BootstrapViewModel::init() {
  state_.cryptoIdentityState = co_await options_.crypto->getCryptoIdentityState();
  // With no identity to restore, or one this device already holds, neither a verification nor the
  // stored key is of use.
  if (!state_.cryptoIdentityState->initialized || state_.cryptoIdentityState->connected) {
    looked_ = true;
    notifyChanged();
    co_return;
  }
  state_.connectedDevices = co_await options_.crypto->connectedDevices();
  if (!state_.connectedDevices->empty()) {
    follow(co_await options_.crypto->startVerification());
  }
  if (options_.keyring) {
    std::optional<std::string> stored;
    try {
      stored = co_await options_.keyring->read(keyringEntry());
    } catch (...) {
      // A keyring that fails is only logged, so the user can still type the key.
      Logs::instance().e("Unable to read key from secure storage", UncaughtErrors::describe(std::current_exception()));
    }
    if (stored) {
      // Bypasses setRecoveryKeyText(), so the entered flag has to be set here too; the
      // notification follows at the end.
      recoveryKeyText_ = *stored;
      state_.passphraseOrRecoveryKeyEntered = !recoveryKeyText_.empty();
    }
  }
  looked_ = true;
  notifyChanged();
}

// Unhooks the old verification first, so that a late update from it cannot be taken for one of the
// new.
void BootstrapViewModel::follow(std::shared_ptr<Verification> verification) {
  if (state_.keyVerification) state_.keyVerification->onUpdate = nullptr;
  state_.keyVerification = std::move(verification);
  if (state_.keyVerification) state_.keyVerification->onUpdate = [this] { onKeyVerificationUpdate(); };
}

// Progress short of done only redraws. Done means the other device has agreed, but its secrets may
// still be on their way, hence the wait.
void BootstrapViewModel::onKeyVerificationUpdate() {
  if (!state_.keyVerification || state_.keyVerification->state() != VerificationState::done) {
    notifyChanged();
    return;
  }
  spawn([this] { return waitForSecrets(); });
}

async::Future<void> BootstrapViewModel::waitForSecrets() {
  state_.waitingForKeys = true;
  state_.noKeysTransmitted = false;
  notifyChanged();
  polling_ = true;
  // Clears polling_ on every way out of the coroutine, including an exception from one of the
  // awaits.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{polling_};
  state_.cryptoIdentityState = co_await options_.crypto->getCryptoIdentityState();
  // With kSecretPolls at 10, passes 0 to 9 each wait one second and look again; pass 10 logs and
  // gives up. Counting the look before the loop, that is up to 11 looks in about ten seconds.
  for (int i = 0; !state_.cryptoIdentityState->connected; ++i) {
    Logs::instance().d("Waiting for secrets... [" + std::to_string(i) + "/" + std::to_string(kSecretPolls) + "]");
    if (i == kSecretPolls) break;
    co_await async::delay(kSecretPollInterval);
    state_.cryptoIdentityState = co_await options_.crypto->getCryptoIdentityState();
  }
  if (!state_.cryptoIdentityState->connected) {
    state_.waitingForKeys = false;
    state_.noKeysTransmitted = true;
  }
  notifyChanged();
}

void BootstrapViewModel::cancelKeyVerification() {
  const auto& verification = state_.keyVerification;
  if (!verification) return;
  const auto now = verification->state();
  if (now == VerificationState::done || now == VerificationState::error) return;
  // Uses the free async::spawn rather than the page's own spawn: the destructor calls this too,
  // and the cancel needs nothing of the model.
  async::spawn(verification->cancel());
}

void BootstrapViewModel::setOrSkipPassphrase(std::optional<std::string> passphrase) {
  spawn([this, passphrase = std::move(passphrase)]() mutable { return setOrSkipPassphraseRun(std::move(passphrase)); });
}

async::Future<void> BootstrapViewModel::setOrSkipPassphraseRun(std::optional<std::string> passphrase) {
  state_.isLoading = true;
  notifyChanged();
  // co_await is not allowed inside a catch handler, so the exception is kept here and handled
  // after the block.
  std::exception_ptr failure;
  try {
    // Taken before the new identity is made, because both key steps below depend on whether this
    // device held the old one.
    const auto before = co_await options_.crypto->getCryptoIdentityState();
    auto& logs = Logs::instance();
    if (before.connected) {
      logs.i("Download the key backup...");
      // Fetches the keys of the existing backup while the old identity still gives access to it;
      // once marked below, they are uploaded again under the new one.
      co_await options_.crypto->loadAllKeys();
    }
    logs.i("Init crypto identity...");
    state_.recoveryKey = co_await options_.crypto->initCryptoIdentity(std::move(passphrase));
    if (before.connected) {
      logs.i("Mark all megolm sessions as needing upload...");
      co_await options_.crypto->markInboundGroupSessionsAsNeedingUpload();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    report("Unable to init crypto identity", failure);
    state_.isLoading = false;
    notifyChanged();
    co_await dialogs().showSnackBar(
        {.text = toLocalizedString(failure, *options_.l10n), .duration = kSnackBarDuration});
    co_return;
  }
  // cryptoIdentityState keeps its earlier value here. Refreshed without resetMode, it would make
  // screen() return restore, and the new recovery key would not be shown.
  notifyChanged();
}

void BootstrapViewModel::unlock() {
  spawn([this] { return unlockRun(); });
}

async::Future<void> BootstrapViewModel::unlockRun() {
  const auto key = trimmed(recoveryKeyText_);
  if (key.empty()) co_return;
  // The key replaces the verification as the way in, so a request still open on another device is
  // withdrawn.
  cancelKeyVerification();
  state_.error = nullptr;
  state_.isLoading = true;
  notifyChanged();
  std::exception_ptr failure;
  try {
    co_await options_.crypto->restoreCryptoIdentity(key);
    state_.isLoading = false;
    state_.cryptoIdentityState = co_await options_.crypto->getCryptoIdentityState();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A wrong key is an ordinary typing mistake: it appears through state_.error but is not
    // reported as a failure.
    if (!isWrongKey(failure)) report("Unexpected error on unlock passphrase", failure);
    state_.isLoading = false;
    state_.error = failure;
    // Shows the error before the keyring is touched, so that a slow keyring does not hold it back.
    notifyChanged();
    co_await deleteKeyringEntry();
    co_return;
  }
  notifyChanged();
}

async::Future<void> BootstrapViewModel::deleteKeyringEntry() {
  if (!options_.keyring) co_return;
  try {
    co_await options_.keyring->deleteKey(keyringEntry());
  } catch (...) {
    Logs::instance().e("Unable to delete key from secure storage", UncaughtErrors::describe(std::current_exception()));
  }
}

void BootstrapViewModel::openRecoveryKeyFile() {
  spawn([this] { return openRecoveryKeyFileRun(); });
}

async::Future<void> BootstrapViewModel::openRecoveryKeyFileRun() {
  auto picked = co_await dialogs().pickFiles(
      {.title = std::string(options_.l10n->openFile()), .filters = {{.name = "txt", .patterns = {"*.txt"}}}});
  if (picked.empty()) co_return;
  std::exception_ptr failure;
  try {
    const auto bytes = co_await picked.front().readBytes();
    setRecoveryKeyText(matrix::toText(bytes));
    // setRecoveryKeyText() stays silent when the field already held text, so the new content is
    // announced here.
    notifyChanged();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    Logs::instance().d("Unable to read recovery key file", UncaughtErrors::describe(failure));
    co_await dialogs().showSnackBar(
        {.text = toLocalizedString(failure, *options_.l10n), .duration = kSnackBarDuration});
  }
  co_await unlockRun();
}

void BootstrapViewModel::retryKeyVerification() {
  spawn([this] { return retryKeyVerificationRun(); });
}

async::Future<void> BootstrapViewModel::retryKeyVerificationRun() {
  state_.noKeysTransmitted = false;
  follow(co_await options_.crypto->startVerification());
  notifyChanged();
}

void BootstrapViewModel::startResetAccount() {
  state_.resetMode = true;
  notifyChanged();
}

void BootstrapViewModel::toggleObscureText() {
  state_.obscureText = !state_.obscureText;
  notifyChanged();
}

void BootstrapViewModel::toggleRecoveryKeyStoredInSecureStorage(bool value) {
  spawn([this, value] { return toggleRecoveryKeyStoredRun(value); });
}

// The flag follows the keyring: if the write or delete throws, the box keeps its old value.
// Without a keyring only the flag changes.
async::Future<void> BootstrapViewModel::toggleRecoveryKeyStoredRun(bool value) {
  if (options_.keyring) {
    if (value) {
      co_await options_.keyring->write(keyringEntry(), state_.recoveryKey);
    } else {
      co_await options_.keyring->deleteKey(keyringEntry());
    }
  }
  state_.recoveryKeyStoredInSecureStorage = value;
  notifyChanged();
}

void BootstrapViewModel::toggleRecoveryKeyDownloaded(bool value) {
  spawn([this, value] { return toggleRecoveryKeyDownloadedRun(value); });
}

async::Future<void> BootstrapViewModel::toggleRecoveryKeyDownloadedRun(bool value) {
  const auto name = recoveryKeyFileName(std::chrono::system_clock::now());
  const auto bytes = recoveryKeyFileBytes(state_.recoveryKey.value_or(""));
  auto path = co_await dialogs().chooseSavePath({.title = std::string(options_.l10n->saveAsFile()), .suggestedName = name});
  if (!path) co_return;
  // The key opens every encrypted message: for the user's eyes alone.
  co_await async::runInBackground([path = *path, bytes] { writeFileReplacing(path, std::string_view(bytes), kPrivateFileMode); });
  state_.recoveryKeyDownloaded = value;
  notifyChanged();
}

// Looks at the last event of each room and asks for the missing session where that event could not
// be decrypted and allows a request.
void BootstrapViewModel::goToRoomsPageAfterSuccess() {
  const auto& client = options_.client;
  for (const auto& room : client->rooms) {
    const auto& last = room->lastEvent;
    if (!last || last->messageType() != "m.bad.encrypted") continue;
    const auto& content = last->content;
    if (content.value("can_request_session", false) != true) continue;
    const auto session = content.find("session_id");
    const auto sender = content.find("sender_key");
    // Both ids come from event content, so their presence and type are checked before they are
    // read as text.
    if (session == content.end() || !session->is_string() || sender == content.end() || !sender->is_string()) continue;
    options_.crypto->maybeAutoRequest(room->id, session->get<std::string>(), sender->get<std::string>());
  }
  if (options_.go) options_.go("/rooms");
}

void BootstrapViewModel::close() {
  if (options_.reset) {
    if (options_.go) options_.go("/rooms");
    return;
  }
  spawn([this]() -> async::Future<void> {
    const auto& l10n = *options_.l10n;
    auto answer = co_await dialogs().confirm({.title = std::string(l10n.skipChatBackup()),
                                              .message = std::string(l10n.skipChatBackupWarning()),
                                              .okLabel = std::string(l10n.skip()),
                                              .isDestructive = true});
    if (answer == OkCancelResult::ok && options_.go) options_.go("/rooms");
  });
}

void BootstrapViewModel::confirmResetAccount() {
  spawn([this]() -> async::Future<void> {
    const auto& l10n = *options_.l10n;
    auto answer = co_await dialogs().confirm({.title = std::string(l10n.warning()),
                                              .message = std::string(l10n.resetAccountWarning()),
                                              .okLabel = std::string(l10n.resetAccount()),
                                              .isDestructive = true});
    if (answer == OkCancelResult::ok) startResetAccount();
  });
}

void BootstrapViewModel::continueToRooms() {
  if (options_.go) options_.go("/rooms");
}

// Takes failures that are not the user's doing. Without a reportError callback they end up in the
// log.
void BootstrapViewModel::report(const std::string& message, std::exception_ptr error) {
  if (options_.reportError) {
    options_.reportError(message, std::move(error));
  } else {
    Logs::instance().e(message, UncaughtErrors::describe(error));
  }
}

}  // namespace tandrel::app
