/*
 * Walks an account through secret storage, then cross-signing, then online key backup, as a state
 * machine that the owner drives by answering. Each answer method first checks that its own
 * question is the current one, then does the work and moves to the next state, which calls the
 * owner back. The paths for new, migrated and existing storage keys meet at checkCrossSigning with
 * newSsssKey_ filled, and the later stages store their private keys under it. A new key becomes
 * the account default only once the cross-signing question is settled. Failures caught on the way
 * go through fail, which ends the run in `error`.
 */
#include "matrix/encryption/bootstrap.hpp"

#include <algorithm>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/utils/async/errors.hpp"

namespace matrix::encryption {

using nlohmann::json;
using tandrel::async::Future;

namespace {

constexpr const char* kBackupSecret = "m.megolm_backup.v1";
constexpr auto kMasterKeyRetry = std::chrono::seconds(1);

// Fills base64 up to a multiple of four characters: 43 characters gain one '=' and become 44,
// while 44 stay as they are. An empty string stays empty.
std::string padded(std::string base64) {
  while (base64.size() % 4 != 0) base64 += '=';
  return base64;
}

}  // namespace

std::string toString(BootstrapState state) {
  // Indexed by the enum's numeric value, so the order here must match the declaration of
  // BootstrapState exactly; a member added there needs its name at the same place here.
  static const char* const names[] = {
      "loading",          "askWipeSsss",         "askUseExistingSsss",     "askUnlockSsss",
      "askBadSsss",       "askNewSsss",          "openExistingSsss",       "askWipeCrossSigning",
      "askSetupCrossSigning", "askWipeOnlineKeyBackup", "askSetupOnlineKeyBackup", "error",
      "done"};
  return std::string("BootstrapState.") + names[static_cast<int>(state)];
}

Bootstrap::Bootstrap(Encryption& encryption, OnUpdate onUpdate)
    : encryption_(encryption), onUpdate_(std::move(onUpdate)) {}

std::shared_ptr<Bootstrap> Bootstrap::start(Encryption& encryption, OnUpdate onUpdate) {
  // The constructor is private, which rules out std::make_shared. The shared_ptr must exist before
  // the first setState, because onUpdate runs inside it and may call shared_from_this on the run.
  auto run = std::shared_ptr<Bootstrap>(new Bootstrap(encryption, std::move(onUpdate)));
  auto& ssss = encryption.ssss();
  const auto defaultKey = ssss.defaultKeyId();
  const bool defaultValid = defaultKey && ssss.isKeyValid(*defaultKey);
  // Any secret type in the analysis, even one with only invalid entries, or a valid default key
  // means there is something to wipe or reuse. Otherwise the run skips straight to asking for a
  // new key.
  run->setState(!run->analyzeSecrets().empty() || defaultValid ? BootstrapState::askWipeSsss
                                                               : BootstrapState::askNewSsss);
  return run;
}

void Bootstrap::setState(BootstrapState state) {
  Logs::instance().v("BootstrapState: " + toString(state));
  // `error` is final.
  if (state_ != BootstrapState::error) state_ = state;
  // Called even when `error` kept the state from changing. The callback may answer at once and so
  // move state_ on before this returns; that is why steps that ask a question do so as their last
  // action.
  if (onUpdate_) onUpdate_(*this);
}

void Bootstrap::fail(const char* log, std::exception_ptr error) {
  Logs::instance().e(log, describeException(error));
  // Stored before the state changes, so that a callback hearing `error` can already read the cause
  // through error().
  error_ = std::move(error);
  setState(BootstrapState::error);
}

// Analysis

Bootstrap::Analysis Bootstrap::analyzeSecrets() {
  // Computed once and kept, so later questions judge the secrets as they were at the first call,
  // even after a migration has rewritten entries.
  if (!secretAnalysis_) {
    auto& ssss = encryption_.ssss();
    auto analysis = ssss.analyzeEncryptedSecrets();
    for (const auto& type : ssss.accountDataTypes()) {
      // The bare subscript inserts the type with an empty key set, which is how badSecrets
      // recognises it. Types with neither valid nor invalid entries stay out of the map.
      if (!analysis.count(type) && ssss.hasInvalidEncryptedEntries(type)) analysis[type];
    }
    secretAnalysis_ = std::move(analysis);
  }
  return *secretAnalysis_;
}

std::set<std::string> Bootstrap::badSecrets() {
  std::set<std::string> bad;
  for (const auto& [type, keys] : analyzeSecrets()) {
    if (keys.empty()) bad.insert(type);
  }
  return bad;
}

std::string Bootstrap::mostUsedKey(const Analysis& analysis) {
  // A vector rather than a map, so that keys stay in the order met; the stable sort below then
  // settles ties by that order.
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& [type, keys] : analysis) {
    for (const auto& keyId : keys) {
      auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == keyId; });
      if (found == counts.end()) {
        counts.emplace_back(keyId, 1);
      } else {
        ++found->second;
      }
    }
  }
  // Ascending, so the front has the lowest count. With A held by k1 and k2, and B by k1 alone, k1
  // counts 2 and k2 counts 1, and k2 is returned.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return counts.empty() ? std::string() : counts.front().first;
}

std::vector<std::string> Bootstrap::allNeededKeys() {
  auto analysis = analyzeSecrets();
  // Types without a valid key can never be dropped by dropHolding, so leaving them in would keep
  // the loop below from ending. This works on a copy; the cached analysis keeps them.
  std::erase_if(analysis, [](const auto& entry) { return entry.second.empty(); });
  std::vector<std::string> needed;
  const auto dropHolding = [&analysis](const std::string& keyId) {
    return std::erase_if(analysis, [&](const auto& entry) { return entry.second.count(keyId) > 0; }) > 0;
  };
  // With A under k1 and k2, and B under k1, a default of k1 covers both and the result is just k1.
  // Without a default, k2 is picked first and removes A, then k1 removes B, giving k2, k1. A
  // default key that holds nothing is left out.
  if (const auto defaultKey = encryption_.ssss().defaultKeyId(); defaultKey && dropHolding(*defaultKey)) {
    needed.push_back(*defaultKey);
  }
  while (!analysis.empty()) {
    const auto keyId = mostUsedKey(analysis);
    dropHolding(keyId);
    needed.push_back(keyId);
  }
  return needed;
}

// Secret storage

void Bootstrap::wipeSsss(bool wipe) {
  if (state_ != BootstrapState::askWipeSsss) throw BootstrapBadStateException("Wrong State");
  if (wipe) {
    setState(BootstrapState::askNewSsss);
    return;
  }
  auto& ssss = encryption_.ssss();
  const auto defaultKey = ssss.defaultKeyId();
  // A valid default key is offered for reuse first. Without one, the old keys are opened for
  // migration, unless some secrets have no valid key, in which case the owner must first agree to
  // go on without them.
  if (defaultKey && ssss.isKeyValid(*defaultKey)) {
    setState(BootstrapState::askUseExistingSsss);
  } else if (badSecrets().empty()) {
    migrateOldSsss();
  } else {
    setState(BootstrapState::askBadSsss);
  }
}

void Bootstrap::useExistingSsss(bool use) {
  if (state_ != BootstrapState::askUseExistingSsss) throw BootstrapBadStateException("Wrong State");
  if (!use) {
    if (badSecrets().empty()) {
      migrateOldSsss();
    } else {
      setState(BootstrapState::askBadSsss);
    }
    return;
  }
  try {
    // Opens the default key but leaves newKeyPendingDefault_ false, so setNewSsssKeyAsDefault
    // later has nothing to do on this path.
    newSsssKey_.emplace(encryption_.ssss().open());
  } catch (...) {
    fail("[Bootstrapping] Error open SSSS", std::current_exception());
    return;
  }
  setState(BootstrapState::openExistingSsss);
}

void Bootstrap::ignoreBadSecrets(bool ignore) {
  if (state_ != BootstrapState::askBadSsss) throw BootstrapBadStateException("Wrong State");
  if (ignore) {
    migrateOldSsss();
  } else {
    // Set directly rather than through fail, since this is the owner's choice and there is no
    // exception to keep.
    setState(BootstrapState::error);
  }
}

void Bootstrap::migrateOldSsss() {
  // Created before the keys are opened, so oldSsssKeys() is non-null from here on, though it may
  // be empty when no key is needed.
  oldSsssKeys_.emplace();
  try {
    for (const auto& keyId : allNeededKeys()) oldSsssKeys_->emplace(keyId, encryption_.ssss().open(keyId));
  } catch (...) {
    fail("[Bootstrapping] Error construction ssss key", std::current_exception());
    return;
  }
  setState(BootstrapState::askUnlockSsss);
}

void Bootstrap::unlockedSsss() {
  if (state_ != BootstrapState::askUnlockSsss) throw BootstrapBadStateException("Wrong State");
  setState(BootstrapState::askNewSsss);
}

Future<void> Bootstrap::newSsss(std::optional<std::string> passphrase) {
  if (state_ != BootstrapState::askNewSsss) throw BootstrapBadStateException("Wrong State");
  // Leaving askNewSsss before the first suspension makes a second call fail the state check
  // instead of creating another key.
  setState(BootstrapState::loading);
  std::exception_ptr failure;
  try {
    Logs::instance().v("Create key...");
    auto& ssss = encryption_.ssss();
    newSsssKey_.emplace(co_await ssss.createKey(std::move(passphrase)));
    // Only marks the key. The switch of the account default waits until the cross-signing step, in
    // setNewSsssKeyAsDefault.
    newKeyPendingDefault_ = true;
    if (oldSsssKeys_ && !oldSsssKeys_->empty()) {
      const auto defaultKey = ssss.defaultKeyId();
      // The default key is preferred if it was among those opened; otherwise the first by key ID
      // is used, since std::map is sorted. The non-empty check above keeps begin() valid.
      auto preferred = defaultKey ? oldSsssKeys_->find(*defaultKey) : oldSsssKeys_->end();
      if (preferred == oldSsssKeys_->end()) preferred = oldSsssKeys_->begin();
      co_await ssss.migrateSecretsToKey(*oldSsssKeys_, *newSsssKey_, preferred->second);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled after the catch block has ended, so the owner's callback does not run inside an
  // exception handler. The other coroutines here follow the same pattern.
  if (failure) {
    fail("[Bootstrapping] Error trying to migrate old secrets", failure);
    co_return;
  }
  checkCrossSigning();
}

Future<void> Bootstrap::openExistingSsss() {
  if (state_ != BootstrapState::openExistingSsss || !newSsssKey_) throw BootstrapBadStateException("Bad state");
  // useExistingSsss only opened the key; the owner unlocks it through newSsssKey(). The state is
  // untouched when this throws, so the owner can unlock it and answer again.
  if (!newSsssKey_->isUnlocked()) throw BootstrapBadStateException("Key not unlocked");
  Logs::instance().v("Maybe cache all...");
  co_await newSsssKey_->maybeCacheAll();
  checkCrossSigning();
}

// Gives false only after fail has already reported the error, so callers just return. A pending
// flag implies that newSsssKey_ is filled, as newSsss sets them in that order.
Future<bool> Bootstrap::setNewSsssKeyAsDefault() {
  if (!newKeyPendingDefault_) co_return true;
  std::exception_ptr failure;
  try {
    auto& ssss = encryption_.ssss();
    const auto keyId = newSsssKey_->keyId();
    co_await ssss.setDefaultKeyId(keyId);
    if (ssss.defaultKeyId() != keyId) {
      Logs::instance().v("Waiting accountData to have the correct m.secret_storage.default_key");
    }
    // Setting the default is not enough: the local account data must show the new ID before the
    // run relies on it. The flag is cleared only after that, and the wait is bounded.
    co_await ssss.waitForAccountData(
        std::string(kDefaultKeyType), [&ssss, keyId] { return ssss.defaultKeyId() == keyId; },
        SSSS::kAccountDataEchoLimit, "Timed out waiting for the new default key in account data.");
    newKeyPendingDefault_ = false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  fail("[Bootstrapping] Error setting new SSSS key as default", failure);
  co_return false;
}

// Cross-signing

void Bootstrap::checkCrossSigning() {
  setState(encryption_.crossSigning().enabled() ? BootstrapState::askWipeCrossSigning
                                                : BootstrapState::askSetupCrossSigning);
}

Future<void> Bootstrap::wipeCrossSigning(bool wipe) {
  if (state_ != BootstrapState::askWipeCrossSigning) throw BootstrapBadStateException("Bad state");
  if (wipe) {
    setState(BootstrapState::askSetupCrossSigning);
    co_return;
  }
  // Keeping the present cross-signing keys still has to finish the secret storage step, because
  // this path never reaches the same call in askSetupCrossSigning.
  if (!co_await setNewSsssKeyAsDefault()) co_return;
  co_await dehydratedDeviceSetup();
  checkOnlineKeyBackup();
}

Future<void> Bootstrap::waitForMasterKey(std::string publicKey) {
  auto& deviceKeys = encryption_.deviceKeys();
  const auto userId = encryption_.transport().userId();
  // Looks the list up afresh on each call, since the awaits between calls may change the map and
  // leave older references stale.
  const auto published = [&] {
    const auto& lists = deviceKeys.userDeviceKeys();
    const auto own = lists.find(userId);
    return own != lists.end() && own->second.masterKey() && own->second.masterKey()->ed25519Key() == publicKey;
  };
  const auto clock = tandrel::async::Clock::current();
  const auto deadline = clock->now() + kMasterKeyLimit;
  while (!published()) {
    // Checked only between rounds, so a key update already under way can run past the limit before
    // the timeout is thrown.
    if (clock->now() >= deadline) {
      throw tandrel::async::TimeoutException("Timed out waiting for the new master key", kMasterKeyLimit);
    }
    Logs::instance().v("Waiting for master to be created");
    co_await deviceKeys.updateUserDeviceKeys({userId});
    // A key that the update has just brought in ends the loop without the one-second pause.
    if (!published()) co_await tandrel::async::delay(kMasterKeyRetry);
  }
}

Future<void> Bootstrap::askSetupCrossSigning() {
  if (state_ != BootstrapState::askSetupCrossSigning) throw BootstrapBadStateException("Bad state");
  std::exception_ptr failure;
  try {
    const auto userId = encryption_.transport().userId();
    const auto record = [&userId](const char* usage, const olm::PkSigning& key, const olm::PkSigning* signer) {
      json object = {{"user_id", userId},
                     {"usage", {usage}},
                     {"keys", {{"ed25519:" + key.publicKey(), key.publicKey()}}}};
      if (signer) {
        // The right side of an assignment is evaluated first, so the signed text is made before
        // object gains its "signatures" entry.
        object["signatures"][userId]["ed25519:" + signer->publicKey()] = signer->sign(signingText(object));
      }
      return record::read<MatrixCrossSigningKey>(object);
    };
    const auto master = olm::PkSigning::create();
    const auto selfSigning = olm::PkSigning::create();
    const auto userSigning = olm::PkSigning::create();
    const auto masterPublicKey = master.publicKey();

    setState(BootstrapState::loading);
    Logs::instance().v("Upload device signing keys.");
    // The master key is sent unsigned and signs the other two. The upload comes before the default
    // key changes, so a rejected upload leaves the account's default as it was.
    co_await encryption_.transport().uploadCrossSigningKeys(record("master", master, nullptr),
                                                            record("self_signing", selfSigning, &master),
                                                            record("user_signing", userSigning, &master));
    Logs::instance().v("Device signing keys have been uploaded.");
    if (!co_await setNewSsssKeyAsDefault()) co_return;
    co_await waitForMasterKey(masterPublicKey);

    if (newSsssKey_) {
      Logs::instance().v("Store new SSSS key entries...");
      auto storedMaster = newSsssKey_->store(kMasterSecret, master.privateKey());
      auto storedSelfSigning = newSsssKey_->store(kSelfSigningSecret, selfSigning.privateKey());
      auto storedUserSigning = newSsssKey_->store(kUserSigningSecret, userSigning.privateKey());
      co_await std::move(storedMaster);
      co_await std::move(storedSelfSigning);
      co_await std::move(storedUserSigning);
    }

    const auto& lists = encryption_.deviceKeys().userDeviceKeys();
    const auto own = lists.find(userId);
    // Checked again although waitForMasterKey has just seen the key, because the stores above
    // suspend and the device list may have changed meanwhile.
    if (own == lists.end() || !own->second.masterKey() || own->second.masterKey()->ed25519Key() != masterPublicKey) {
      throw BootstrapBadStateException("ERROR: New master key does not match up!");
    }
    Logs::instance().v("Set own master key to verified...");
    // A copy, so the edit below does not depend on a reference into the very list it changes.
    const auto masterId = *own->second.masterKey()->publicKey();
    co_await encryption_.deviceKeys().editDeviceKeysList(userId, [masterId](DeviceKeysList& list) {
      const auto found = list.crossSigningKeys.find(masterId);
      if (found != list.crossSigningKeys.end()) found->second.directlyVerified = true;
    });
    Logs::instance().v("Sign ourself...");
    // Fetched again after the edit rather than reusing own. A missing user makes at() throw, which
    // ends in fail like the other errors here.
    const auto& signedList = encryption_.deviceKeys().userDeviceKeys().at(userId);
    const auto device = signedList.deviceKeys.find(encryption_.transport().deviceId());
    if (device == signedList.deviceKeys.end()) throw std::runtime_error("Own device keys not found");
    co_await encryption_.crossSigning().sign({signedList.masterKey(), &device->second});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    fail("[Bootstrapping] Error setting up cross signing", failure);
    co_return;
  }
  co_await dehydratedDeviceSetup();
  checkOnlineKeyBackup();
}

// Does nothing when no setup hook is installed on encryption_ or there is no storage key to hand
// to it.
Future<void> Bootstrap::dehydratedDeviceSetup() {
  // Handles its own failures; it never stops the run.
  if (newSsssKey_ && encryption_.dehydratedDeviceSetup) co_await encryption_.dehydratedDeviceSetup(*newSsssKey_);
}

// Online key backup

void Bootstrap::checkOnlineKeyBackup() {
  setState(encryption_.ssss().isSecret(kBackupSecret) ? BootstrapState::askWipeOnlineKeyBackup
                                                      : BootstrapState::askSetupOnlineKeyBackup);
}

void Bootstrap::wipeOnlineKeyBackup(bool wipe) {
  if (state_ != BootstrapState::askWipeOnlineKeyBackup) throw BootstrapBadStateException("Bad state");
  // The old backup version stays on the server.
  setState(wipe ? BootstrapState::askSetupOnlineKeyBackup : BootstrapState::done);
}

Future<void> Bootstrap::askSetupOnlineKeyBackup() {
  if (state_ != BootstrapState::askSetupOnlineKeyBackup) throw BootstrapBadStateException("Bad state");
  std::exception_ptr failure;
  try {
    auto backupKey = olm::PkDecryption::create();
    Logs::instance().v("Create the new backup version...");
    // The version is created before its secret is stored, so a refused request does not replace a
    // stored backup secret with one that matches no version.
    co_await encryption_.transport().postRoomKeysVersion({{"public_key", backupKey.publicKey()}});
    Logs::instance().v("Store the secret...");
    if (newSsssKey_) co_await newSsssKey_->store(kBackupSecret, padded(backupKey.privateKey()));
    Logs::instance().v("And finally set all megolm keys as needing to be uploaded again...");
    // Sessions already uploaded to an earlier backup must be marked again before the upload
    // starts, so that they also go to the new one.
    co_await encryption_.keyManager().storage().markInboundGroupSessionsAsNeedingUpload();
    Logs::instance().v("And uploading keys...");
    co_await encryption_.keyManager().uploadInboundGroupSessions();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    fail("[Bootstrapping] Error setting up online key backup", failure);
    co_return;
  }
  // Outside the try block, so an exception thrown by the owner's callback is not recorded as a
  // backup failure.
  setState(BootstrapState::done);
}

}  // namespace matrix::encryption
