/*
 * Holds this device's Olm account and its sessions with other devices, keeps the device's keys
 * stocked on the server, and encrypts and decrypts to-device events. Changes are made on copies of
 * an account or session, written to the database, staged for the running transaction, and held in
 * memory once it commits; a rollback drops them. Without a database they are held at once. init()
 * or createDehydratedDevice() must come first, as they set the device id, the pickle key and the
 * account that the rest relies on. Incoming events are checked in full before any state they
 * changed is stored.
 */
#include "matrix/encryption/olm_manager.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <glib.h>
#include <openssl/crypto.h>

#include "matrix/api/model/matrix_exception.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/api/utils/record.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/decrypt_exception.hpp"
#include "matrix/encryption/utils/json_signing.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

// Takes the low byte of each UTF-16 unit, cuts the text at the key's length and leaves the rest
// zero. This differs from the UTF-8 bytes outside ASCII: U+00E9 is two bytes in UTF-8 but gives
// the one key byte 0xE9, and U+20AC gives 0xAC. Pickles made under such a key open only with this
// same mapping.
PickleKeyBytes toPickleKey(std::string_view text) {
  PickleKeyBytes key{};
  glong units = 0;
  gunichar2* utf16 = g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr,
                                     &units, nullptr);
  if (utf16) {
    for (glong i = 0; i < units && i < static_cast<glong>(key.size()); ++i) {
      key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(utf16[i] & 0xFF);
    }
    g_free(utf16);
  } else {
    // Not UTF-8 (never so for a user id): its bytes as they are.
    std::copy_n(text.begin(), std::min(text.size(), key.size()), key.begin());
  }
  return key;
}

OlmManager::OlmManager(EncryptionTransport& transport, EncryptionDeviceKeys& deviceKeys,
                       std::shared_ptr<MatrixSdkDatabase> database)
    : transport_(transport), deviceKeys_(deviceKeys), database_(std::move(database)) {
  // Without a database storage_ stays null, which later methods test to skip what needs stored
  // rows.
  if (database_) storage_ = std::make_unique<EncryptionStorage>(database_);
}

// A plain fill of memory that is about to die may be dropped by the compiler; OPENSSL_cleanse is
// not.
OlmManager::~OlmManager() { OPENSSL_cleanse(pickleKey_.key.data(), pickleKey_.key.size()); }

bool OlmManager::inTransaction() const { return database_ && database_->isInTransaction(); }

// Inside a transaction the staged account comes first, so a second change builds on the one before
// it instead of on the last committed state. An account must already be held, since the pointer is
// followed without a check.
const olm::Account& OlmManager::currentAccount() const {
  if (inTransaction() && slot_->staged) return *slot_->staged;
  return *slot_->account;
}

// Without a pickle it makes a new account and uploads its keys; otherwise it tries the current
// key, then the key derived from the legacy text, then the older format. Nothing is written to the
// database here. The result tells the caller whether the account is new or was read in an outdated
// form, and pickledOlmAccount() then gives the pickle under the current key.
Future<OlmManager::Restored> OlmManager::init(std::optional<std::string> pickledAccount,
                                              std::string deviceId, AccountPickleKey pickleKey) {
  deviceId_ = std::move(deviceId);
  pickleKey_ = std::move(pickleKey);
  if (!pickledAccount) {
    // Held at once: the upload signs with it.
    slot_->account = std::make_shared<olm::Account>(olm::Account::create());
    const bool uploaded = co_await uploadKeys({.uploadDeviceKeys = true, .updateDatabase = false});
    if (!uploaded) throw std::runtime_error("Upload of the device keys for the new olm account failed");
    co_return Restored::created;
  }
  try {
    slot_->account =
        std::make_shared<olm::Account>(olm::Account::fromPickle(*pickledAccount, pickleKey_.key));
    co_return Restored::asStored;
  } catch (const olm::OlmException&) {
  }
  // A pickle from before the account had a key of its own.
  const auto legacyKey = toPickleKey(pickleKey_.legacyText);
  // With equal keys this try would only repeat the one that just failed.
  if (legacyKey != pickleKey_.key) {
    try {
      slot_->account =
          std::make_shared<olm::Account>(olm::Account::fromPickle(*pickledAccount, legacyKey));
      co_return Restored::repickled;
    } catch (const olm::OlmException&) {
    }
  }
  Logs::instance().d("[LibOlm] Could not read the olm account in the current pickle format, "
                     "trying the older one");
  // The last attempt has no catch, so a pickle that none of the three ways can read ends init()
  // with the exception.
  slot_->account = std::make_shared<olm::Account>(
      olm::Account::fromOlmPickle(*pickledAccount, pickleKey_.legacyText));
  co_return Restored::repickled;
}

// Read from the committed account even inside a transaction: a staged one is a copy of it and has
// the same identity keys.
std::optional<std::string> OlmManager::identityKey() const {
  if (!slot_->account) return std::nullopt;
  return slot_->account->identityKeys().curve25519;
}

std::optional<std::string> OlmManager::fingerprintKey() const {
  if (!slot_->account) return std::nullopt;
  return slot_->account->identityKeys().ed25519;
}

std::optional<std::string> OlmManager::pickledOlmAccount() const {
  if (!slot_->account) return std::nullopt;
  return slot_->account->pickle(pickleKey_.key);
}

std::optional<std::int64_t> OlmManager::maxNumberOfOneTimeKeys() const {
  if (!slot_->account) return std::nullopt;
  return static_cast<std::int64_t>(slot_->account->maxNumberOfOneTimeKeys());
}

// Copies by a round trip through a pickle, which gives an account with its own libolm state.
// Changes to the copy stay unseen until commit(), so a failed step leaves the held account as it
// was.
std::shared_ptr<olm::Account> OlmManager::copyOfAccount() const {
  return std::make_shared<olm::Account>(
      olm::Account::fromPickle(currentAccount().pickle(pickleKey_.key), pickleKey_.key));
}

Future<void> OlmManager::storeAccount() {
  if (!slot_->account) co_return;
  co_await commit(slot_->account, true);
}

// Makes `next` the current account. With storing on and a database present it is written and
// staged first, and replaces the held account after the transaction has committed; otherwise it is
// swapped in at once.
Future<void> OlmManager::commit(std::shared_ptr<olm::Account> next, bool store) {
  if (!store || !database_) {
    slot_->account = std::move(next);
    co_return;
  }
  // The closures take shared pointers and not `this`, so the commit callbacks still have a valid
  // slot whatever becomes of the manager.
  auto database = database_;
  auto slot = slot_;
  auto pickled = next->pickle(pickleKey_.key);
  auto written = database->transaction([database, slot, next, pickled]() -> Future<void> {
    co_await database->updateClientKeys(pickled);
    // From here currentAccount() returns the new account within the transaction, while
    // identityKey() and the other plain readers keep using the committed one.
    slot->staged = next;
    database->afterCommit(
        [slot, next]() noexcept {
          slot->account = next;
          // An outer transaction may stage twice. If A and then B were staged, A's callback finds
          // B here and must leave it, as clearing it would drop a newer account.
          if (slot->staged == next) slot->staged.reset();
        },
        [slot, next]() noexcept {
          // After a rollback the held account was never touched, so removing the staged one is all
          // the undoing needed.
          if (slot->staged == next) slot->staged.reset();
        });
  });
  co_await written;
}

nlohmann::json OlmManager::signJson(nlohmann::json object) const {
  if (!slot_->account) throw std::runtime_error("Encryption is disabled");
  return sign(std::move(object), *slot_->account);
}

// Signs with the account it is given, which may be a copy not yet held. The signature is made
// before the object is changed, and entries already there for other users or keys stay. deviceId_
// must be set, as it is part of the key's name.
nlohmann::json OlmManager::sign(nlohmann::json object, const olm::Account& account) const {
  const auto signature = account.sign(signingText(object));
  auto& mine = object["signatures"][transport_.userId()];
  mine["ed25519:" + deviceId_] = signature;
  return object;
}

bool OlmManager::checkJsonSignature(const std::string& ed25519Key, const nlohmann::json& object,
                                    const std::string& userId, const std::string& deviceId) {
  // The qualified name reaches the free function; an unqualified call would find this member and
  // recurse.
  return matrix::checkJsonSignature(ed25519Key, object, userId, deviceId);
}

// Lets one upload run at a time. True without an account means there was nothing to do. A second
// call during an upload gets false at once instead of waiting, and a refusal by the server is
// logged and also gives false. Other exceptions pass through to the caller.
Future<bool> OlmManager::uploadKeys(UploadKeysOptions options) {
  if (!slot_->account) co_return true;
  if (uploadKeysInFlight_) {
    Logs::instance().w("Not uploading keys: another upload is already in flight");
    co_return false;
  }
  uploadKeysInFlight_ = true;
  // The destructor clears the flag on each way out, including exceptions that are not caught
  // below. A flag left set would refuse all later uploads.
  struct ClearFlag {
    bool& flag;
    ~ClearFlag() { flag = false; }
  } clearFlag{uploadKeysInFlight_};
  try {
    co_return co_await upload(options);
  } catch (const MatrixException& e) {
    Logs::instance().w("Key upload was rejected by the homeserver", e.what());
  }
  co_return false;
}

MatrixDeviceKeys OlmManager::signedDeviceKeys(const olm::Account& account) const {
  const auto identity = account.identityKeys();
  nlohmann::json keys = {
      {"user_id", transport_.userId()},
      {"device_id", deviceId_},
      {"algorithms", {kOlmAlgorithm, kMegolmAlgorithm}},
      {"keys", {{"curve25519:" + deviceId_, identity.curve25519}, {"ed25519:" + deviceId_, identity.ed25519}}},
  };
  // Signed as JSON first and then read into the record, so the record carries the signature along
  // with the fields it covers.
  return record::read<MatrixDeviceKeys>(sign(std::move(keys), account));
}

nlohmann::json OlmManager::signedOneTimeKeys(const olm::Account& account) const {
  auto oneTimeKeys = nlohmann::json::object();
  for (const auto& [id, key] : account.oneTimeKeys()) {
    // Each key is wrapped in an object and signed by itself, since another device claims a single
    // key and must be able to check it without the rest.
    oneTimeKeys[std::string(kSignedCurve25519) + ":" + id] = sign({{"key", key}}, account);
  }
  return oneTimeKeys;
}

nlohmann::json OlmManager::signedFallbackKeys(const olm::Account& account) const {
  auto fallbackKeys = nlohmann::json::object();
  for (const auto& [id, key] : account.unpublishedFallbackKey()) {
    // The fallback mark is put in before signing, so the signature covers it too.
    fallbackKeys[std::string(kSignedCurve25519) + ":" + id] = sign({{"key", key}, {"fallback", true}}, account);
  }
  return fallbackKeys;
}

// Builds a separate account for a device that stays on the server: makes its keys, signs them,
// pickles the account and uploads it all in one request. It replaces this manager's device id,
// pickle key and account, so it belongs on a manager used for that device alone.
Future<void> OlmManager::createDehydratedDevice(std::string deviceId, AccountPickleKey pickleKey,
                                                std::string algorithm) {
  deviceId_ = std::move(deviceId);
  pickleKey_ = std::move(pickleKey);
  auto account = std::make_shared<olm::Account>(olm::Account::create());
  // Two thirds of what the account can hold, rounded down: a maximum of 100 gives 66. The rest
  // leaves room for private keys whose public halves are claimed but not yet used.
  account->generateOneTimeKeys(2 * account->maxNumberOfOneTimeKeys() / 3);
  account->generateFallbackKey();
  // The public keys are gathered before they are marked as published, because marking takes them
  // off the lists these methods read.
  auto deviceKeys = signedDeviceKeys(*account);
  auto oneTimeKeys = signedOneTimeKeys(*account);
  auto fallbackKeys = signedFallbackKeys(*account);
  // The server keeps the account with its keys already out: whoever
  // rehydrates it must find the private halves of what others claim.
  account->markKeysAsPublished();
  nlohmann::json deviceData = {{"algorithm", std::move(algorithm)}, {"device", account->pickle(pickleKey_.key)}};
  // Held directly and not through commit(), so this account is not written to the client's
  // database.
  slot_->account = std::move(account);
  try {
    co_await transport_.uploadDehydratedDevice(deviceId_, std::move(deviceData), std::move(deviceKeys),
                                               std::move(oneTimeKeys), std::move(fallbackKeys));
  } catch (const MatrixException& e) {
    Logs::instance().w("Key upload was rejected by the homeserver", e.what());
    throw std::runtime_error("Upload of the device keys for the new olm account failed");
  }
}

// Tops up the keys on a copy of the account, commits it, uploads the public halves, and then
// commits a second copy with them marked as published. True means that nothing had to be sent or
// that the server's count matched; where no old count was given, a completed request is enough.
Future<bool> OlmManager::upload(UploadKeysOptions options) {
  auto next = copyOfAccount();
  // A count below zero is the server's mistake; it must not make us generate
  // more keys than the account can hold.
  if (options.oldKeyCount) options.oldKeyCount = std::max<std::int64_t>(0, *options.oldKeyCount);
  // Without an old count no one time keys are made; those still waiting in the account are
  // uploaded all the same.
  if (options.oldKeyCount) {
    const auto max = static_cast<std::int64_t>(next->maxNumberOfOneTimeKeys());
    const auto target = 2 * max / 3;
    // Keys made earlier but not yet published go out with this upload, so they count towards the
    // target. With a maximum of 100, 20 keys on the server and 5 waiting, 66 - 20 - 5 = 41 are
    // made.
    const auto missing =
        target - *options.oldKeyCount - static_cast<std::int64_t>(next->oneTimeKeys().size());
    // A negative difference would turn into a huge number in the cast to size_t.
    if (missing > 0) next->generateOneTimeKeys(static_cast<std::size_t>(missing));
  }
  if (!options.unusedFallbackKey) next->generateFallbackKey();
  // What is offered is stored first, so a key the server may have taken is
  // never lost with a failed answer.
  co_await commit(next, options.updateDatabase);

  std::optional<MatrixDeviceKeys> deviceKeys;
  if (options.uploadDeviceKeys) deviceKeys = signedDeviceKeys(*next);
  auto oneTimeKeys = signedOneTimeKeys(*next);
  auto fallbackKeys = signedFallbackKeys(*next);
  if (oneTimeKeys.empty() && fallbackKeys.empty() && !options.uploadDeviceKeys) co_return true;
  // The keys just made stay unpublished in the committed account, so a later upload offers them
  // again.
  if (!transport_.hasAccessToken()) co_return true;
  // A logic_error is no MatrixException, so uploadKeys() lets it through instead of turning it
  // into false.
  if (deviceId_ != transport_.deviceId()) {
    throw std::logic_error("Keys of another device are uploaded with that device, not here");
  }

  std::optional<std::int64_t> expectedCount;
  if (options.oldKeyCount) {
    // In the example above 5 + 41 = 46 keys go out on top of 20, so the server should answer 66.
    // The old count here is the one already raised to zero.
    expectedCount = *options.oldKeyCount + static_cast<std::int64_t>(oneTimeKeys.size());
  }
  const auto counts = co_await transport_.uploadKeys(std::move(deviceKeys), std::move(fallbackKeys),
                                                     std::move(oneTimeKeys));
  // Copied afresh because the account may have been changed and committed during the request, for
  // instance by an incoming pre-key message. Committing `next` again would undo that change.
  auto published = copyOfAccount();
  published->markKeysAsPublished();
  co_await commit(std::move(published), options.updateDatabase);

  if (!expectedCount) co_return true;
  const auto found = counts.find(kSignedCurve25519);
  // An answer that leaves out the algorithm counts as zero keys.
  const auto answered = found == counts.end() ? 0 : found->second;
  if (answered == *expectedCount) co_return true;
  Logs::instance().w("Key upload accepted " + std::to_string(answered) + " of " +
                     std::to_string(*expectedCount) + " one time keys");
  // The keys are already marked as published here; false reports the mismatch and takes nothing
  // back.
  co_return false;
}

// Runs one update at a time. A call that comes while one is running waits for that one, and its
// own counts are not looked at.
Future<void> OlmManager::handleDeviceOneTimeKeysCount(
    std::optional<std::map<std::string, std::int64_t>> counts,
    std::optional<std::vector<std::string>> unusedFallbackKeyTypes) {
  if (!slot_->account) co_return;
  if (!oneTimeKeyUpdate_ || oneTimeKeyUpdate_->isDone()) {
    oneTimeKeyUpdate_ = runBenchmarked("handleOtkUpdate", [this, counts, unusedFallbackKeyTypes] {
                          return updateOneTimeKeys(counts, unusedFallbackKeyTypes);
                        }).share();
  }
  co_await *oneTimeKeyUpdate_;
}

Future<void> OlmManager::updateOneTimeKeys(
    std::optional<std::map<std::string, std::int64_t>> counts,
    std::optional<std::vector<std::string>> unusedFallbackKeyTypes) {
  // Missing counts, or counts without this algorithm, mean that the server has none, which leads
  // to a full top-up.
  std::int64_t count = 0;
  if (counts) {
    const auto found = counts->find(kSignedCurve25519);
    if (found != counts->end()) count = found->second;
  }
  // No list at all is taken as "still unused", so no new fallback key is made on a guess. A list
  // without the algorithm means the key was used and must be replaced.
  const bool fallbackUnused =
      !unusedFallbackKeyTypes ||
      std::find(unusedFallbackKeyTypes->begin(), unusedFallbackKeyTypes->end(), kSignedCurve25519) !=
          unusedFallbackKeyTypes->end();
  const auto max = static_cast<std::int64_t>(slot_->account->maxNumberOfOneTimeKeys());
  if (count > max) {
    // More keys on the server than the account holds: one of ours is
    // claimed, so the server drops keys we can no longer answer.
    const auto userId = transport_.userId();
    auto claimed = transport_.claimKeys({{userId, {{deviceId_, kSignedCurve25519}}}});
    co_await claimed;
  }
  // Compared in real numbers: an odd maximum's half is not rounded.
  const bool low = 2 * count < max;
  if (!low && fallbackUnused) co_return;
  UploadKeysOptions options;
  // Left unset when only the fallback key needs replacing, so that upload() makes no one time
  // keys.
  if (low) options.oldKeyCount = count;
  options.unusedFallbackKey = fallbackUnused;
  co_await uploadKeys(options);
}

// Olm sessions

namespace {

using tandrel::async::TimePoint;

TimePoint now() { return tandrel::async::Clock::current()->now(); }

std::int64_t milliseconds(TimePoint time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Replaces the session with the same id in its place or appends it, so that a ratchet step does
// not leave its older state in the list beside it.
void replaceSession(std::vector<OlmSession>& list, const OlmSession& session) {
  const auto same = std::find_if(list.begin(), list.end(),
                                 [&](const OlmSession& held) { return held.sessionId == session.sessionId; });
  if (same != list.end()) {
    *same = session;
  } else {
    list.push_back(session);
  }
}

// Gives nothing for a non-object, a missing key or a value that is no string. Fields from other
// devices can thus be compared directly: an absent one is unequal to any expected text, and no
// JSON exception is thrown.
std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string describeDevices(const std::vector<DeviceKeys>& devices) {
  std::string text = "[";
  for (const auto& device : devices) {
    if (text.size() > 1) text += ", ";
    text += device.userId + ":" + device.deviceId().value_or("");
  }
  return text + "]";
}

}  // namespace

// Returns the staged list inside a transaction if there is one, else the held list. Null means no
// list is known, while a known list may still be empty. The pointer goes into a map that other
// coroutines change, so it must not be kept across a co_await.
const std::vector<OlmSession>* OlmManager::currentSessions(const std::string& identityKey) const {
  if (inTransaction()) {
    if (const auto staged = sessions_->staged.find(identityKey); staged != sessions_->staged.end()) {
      return &staged->second;
    }
  }
  const auto held = sessions_->held.find(identityKey);
  return held == sessions_->held.end() ? nullptr : &held->second;
}

// Passes on the same three keys that init() tries for the account: the current one, the one
// derived from the legacy text, and the text itself.
OlmSession OlmManager::readSession(const OlmSessionRow& row) const {
  return OlmSession::fromRow(row, pickleKey_.key, toPickleKey(pickleKey_.legacyText), pickleKey_.legacyText);
}

// Stores a session's new state and makes it visible in step with the transaction, as commit() does
// for the account. A session without an id or libolm object is ignored.
Future<void> OlmManager::storeOlmSession(OlmSession session) {
  if (!session.sessionId || !session.session) co_return;
  if (!database_) {
    replaceSession(sessions_->held[session.identityKey], session);
    co_return;
  }
  auto sessions = sessions_;
  auto* storage = storage_.get();
  auto database = database_;
  const auto pickle = session.session->pickle(pickleKey_.key);
  const auto lastReceived = milliseconds(session.lastReceived.value_or(now()));
  auto stored = database->transaction([=]() -> Future<void> {
    co_await storage->storeOlmSession(session.identityKey, *session.sessionId, pickle, lastReceived);
    auto staged = sessions->staged.find(session.identityKey);
    // The first write for an identity key starts from a copy of the held list, so readers in this
    // transaction see the other sessions too. With A held and B stored, the staged list is A, B
    // while the held one stays A until the commit. Nothing is awaited from the lookup to the end,
    // which keeps the iterator valid.
    if (staged == sessions->staged.end()) {
      const auto held = sessions->held.find(session.identityKey);
      staged = sessions->staged
                   .emplace(session.identityKey,
                            held == sessions->held.end() ? std::vector<OlmSession>{} : held->second)
                   .first;
    }
    replaceSession(staged->second, session);
    const auto key = session.identityKey;
    database->afterCommit(
        [sessions, session]() noexcept {
          // Puts in this one session and not the whole staged list. Several stores for one key
          // each bring their own session, so the first callback may erase the staged list without
          // losing the others.
          replaceSession(sessions->held[session.identityKey], session);
          sessions->staged.erase(session.identityKey);
        },
        [sessions, key]() noexcept { sessions->staged.erase(key); });
  });
  co_await stored;
}

// Returns a sorted copy, whose front is the session used for sending. An empty list in memory
// counts as unknown and leads to the database, unless the caller ruled that out.
Future<std::vector<OlmSession>> OlmManager::getOlmSessions(std::string identityKey, bool getFromDb) {
  if (const auto* current = currentSessions(identityKey); current && !current->empty()) {
    auto sessions = *current;
    sortOlmSessions(sessions);
    co_return sessions;
  }
  if (!getFromDb) co_return std::vector<OlmSession>{};
  auto sessions = co_await getOlmSessionsFromDatabase(identityKey);
  // What was read is committed (this transaction wrote none of the key, or
  // it would see them above).
  if (!sessions.empty() && !currentSessions(identityKey)) sessions_->held[identityKey] = sessions;
  sortOlmSessions(sessions);
  co_return sessions;
}

Future<std::vector<OlmSession>> OlmManager::getOlmSessionsFromDatabase(std::string identityKey) {
  std::vector<OlmSession> sessions;
  if (!storage_) co_return sessions;
  for (const auto& row : co_await storage_->getOlmSessions(identityKey)) {
    auto session = readSession(row);
    if (session.isValid()) sessions.push_back(std::move(session));
  }
  co_return sessions;
}

// Refreshes the lists in memory from the database, replacing what was held. A key whose rows are
// all invalid gets an empty list, and a key without rows keeps what it had.
Future<void> OlmManager::getOlmSessionsForDevicesFromDatabase(std::vector<std::string> identityKeys) {
  if (!storage_) co_return;
  SessionLists read;
  for (const auto& row : co_await storage_->getOlmSessionsForDevices(identityKeys)) {
    auto& list = read[row.identityKey];
    auto session = readSession(row);
    if (session.isValid()) list.push_back(std::move(session));
  }
  for (auto& [key, list] : read) {
    // Keys staged by this transaction are skipped, since their rows are not committed yet and the
    // held lists must carry committed state.
    if (!inTransaction() || !sessions_->staged.count(key)) sessions_->held[key] = std::move(list);
  }
}

// Claims a one time key for each device that has an id and starts a session from each key that
// passes the checks. A bad key or a failed start is logged and the others go on, so callers must
// look up afterwards which devices got a session.
Future<void> OlmManager::startOutgoingOlmSessions(std::vector<DeviceKeys> devices) {
  Logs::instance().v("[OlmManager] Starting session with " + std::to_string(devices.size()) + " devices...");
  std::map<std::string, std::map<std::string, std::string>> wanted;
  for (const auto& device : devices) {
    if (device.deviceId()) wanted[device.userId][*device.deviceId()] = kSignedCurve25519;
  }
  auto claim = transport_.claimKeys(std::move(wanted));
  const auto claimed = co_await claim;
  for (const auto& [userId, ofUser] : claimed.oneTimeKeys) {
    for (const auto& [deviceId, keys] : ofUser) {
      // The answer is matched to the devices asked for. One that was not among them yields no
      // fingerprint or identity key and is skipped below.
      const auto device = std::find_if(devices.begin(), devices.end(), [&](const DeviceKeys& d) {
        return d.userId == userId && d.deviceId() == deviceId;
      });
      const auto fingerprint = device == devices.end() ? std::nullopt : device->ed25519Key();
      const auto identity = device == devices.end() ? std::nullopt : device->curve25519Key();
      if (!keys.is_object()) continue;
      for (const auto& [keyId, key] : keys.items()) {
        const auto oneTimeKey = textAt(key, "key");
        // The key must be signed with the device's own ed25519 key, known from before the claim,
        // and must hold the text under "key". The server's answer alone is not enough to start a
        // session.
        if (!fingerprint || !identity || !key.is_object() ||
            !checkJsonSignature(*fingerprint, key, userId, deviceId) || !oneTimeKey) {
          Logs::instance().w("Skipping invalid device key from " + userId + ":" + deviceId, key.dump());
          continue;
        }
        Logs::instance().v("[OlmManager] Starting session with " + userId + ":" + deviceId);
        try {
          // Starting an outbound session does not change the account, so the session is all that
          // has to be stored.
          auto session = std::make_shared<olm::Session>(currentAccount().createOutboundSession(*identity, *oneTimeKey));
          OlmSession started{*identity, session->id(), std::move(session), now()};
          co_await storeOlmSession(std::move(started));
        } catch (const std::exception& e) {
          Logs::instance().e("[LibOlm] Could not create new outbound olm session", e.what());
        }
      }
    }
  }
}

// Encrypts for one device with the first of its sessions in memory and throws when there is none.
// Loading and claiming are left to encryptToDeviceMessage(), because this runs inside its
// transaction.
Future<nlohmann::json> OlmManager::encryptToDeviceMessagePayload(DeviceKeys device, std::string type,
                                                                 nlohmann::json payload) {
  const auto identity = device.curve25519Key().value_or("");
  const auto sessions = co_await getOlmSessions(identity, false);
  if (sessions.empty() || !sessions.front().isValid()) throw NoOlmSessionFoundException(device);
  // Names both sides and their signing keys inside the encrypted text. The receiver compares them
  // with what it knows, as decryptMessage() does here, so a message can't be passed off as another
  // sender's or meant for another device.
  const nlohmann::json plaintext = {
      {"type", type},
      {"content", payload},
      {"sender", ownUserId()},
      {"keys", {{"ed25519", fingerprintKey().value_or("")}}},
      {"recipient", device.userId},
      {"recipient_keys", {{"ed25519", device.ed25519Key().value_or("")}}},
  };
  auto next = sessions.front();
  // The ratchet moves on in a copy, which is stored before the message is returned. If storing
  // fails the exception leaves no message to send, and the held session remains at its old step.
  auto copy = std::make_shared<olm::Session>(next.copy(pickleKey_.key));
  const auto message = copy->encrypt(plaintext.dump());
  next.session = std::move(copy);
  co_await storeOlmSession(next);
  if (storage_) {
    try {
      // Kept so that handleToDeviceEvent() can replay it. The message is already encrypted, so a
      // failure here is logged and does not hold it back.
      co_await storage_->setLastSentMessageUserDeviceKey(nlohmann::json{{"type", type}, {"content", payload}}.dump(),
                                                         device.userId, device.deviceId().value_or(""));
    } catch (const std::exception& e) {
      Logs::instance().w("Error while updating olm usage timestamp", e.what());
    }
  }
  co_return nlohmann::json{
      {"algorithm", kOlmAlgorithm},
      {"sender_key", identityKey().value_or("")},
      {"ciphertext", {{identity, {{"type", message.type}, {"body", message.body}}}}},
  };
}

// Loads the stored sessions, starts those that are missing, and then encrypts for device after
// device. The result holds messages for the devices that worked; failures are logged and not
// thrown.
Future<EncryptionTransport::JsonByUserAndDevice> OlmManager::encryptToDeviceMessage(std::vector<DeviceKeys> devices,
                                                                                   std::string type,
                                                                                   nlohmann::json payload) {
  std::vector<std::string> identities;
  for (const auto& device : devices) identities.push_back(device.curve25519Key().value_or(""));
  if (database_) co_await getOlmSessionsForDevicesFromDatabase(identities);
  std::vector<DeviceKeys> withoutSession;
  for (const auto& device : devices) {
    const auto* held = currentSessions(device.curve25519Key().value_or(""));
    if (!held || held->empty()) withoutSession.push_back(device);
  }
  // The claim goes out before any transaction: it must never hold the store.
  if (!withoutSession.empty()) co_await startOutgoingOlmSessions(std::move(withoutSession));

  auto result = std::make_shared<EncryptionTransport::JsonByUserAndDevice>();
  // A coroutine lambda reads its captures from the closure, so the closure is kept in a local that
  // lives until the call below has been awaited.
  auto encrypt = [this, devices, type, payload, result]() -> Future<void> {
    for (const auto& device : devices) {
      auto& ofUser = (*result)[device.userId];
      try {
        // The right side is evaluated first, so a device whose encryption throws gets no entry in
        // the result.
        ofUser[device.deviceId().value_or("")] = co_await encryptToDeviceMessagePayload(device, type, payload);
      } catch (const NoOlmSessionFoundException& e) {
        Logs::instance().d("[LibOlm] Error encrypting to-device event", e.what());
      } catch (...) {
        Logs::instance().wtf("[LibOlm] Error encrypting to-device event", describeException(std::current_exception()));
      }
    }
  };
  // One transaction for every device: each reads the sessions as committed
  // and its ratchet step is held only once stored.
  if (database_) {
    auto encrypted = database_->transaction(encrypt);
    co_await encrypted;
  } else {
    co_await encrypt();
  }
  co_return std::move(*result);
}

// Finds the user's device by its curve25519 key. The pointer goes into the shared device lists and
// may dangle once they change, so callers copy the device or look it up again after an await.
const DeviceKeys* OlmManager::senderDevice(const std::string& userId, const std::string& senderKey) const {
  const auto& lists = deviceKeys_.userDeviceKeys();
  const auto list = lists.find(userId);
  if (list == lists.end()) return nullptr;
  for (const auto& [id, device] : list->second.deviceKeys) {
    if (device.curve25519Key() == senderKey) return &device;
  }
  return nullptr;
}

Future<void> OlmManager::markDeviceActive(const DeviceKeys& device) {
  const auto deviceId = device.deviceId().value_or("");
  try {
    // The entry is found by id inside the edit and not through `device`, which may itself point
    // into the lists being edited. A device removed in the meantime is simply not marked.
    co_await deviceKeys_.editDeviceKeysList(device.userId, [deviceId, time = now()](DeviceKeysList& list) {
      if (const auto found = list.deviceKeys.find(deviceId); found != list.deviceKeys.end()) {
        found->second.lastActive = time;
      }
    });
  } catch (const std::exception& e) {
    Logs::instance().e("Error while updating olm session timestamp", e.what());
  }
}

// Decrypts an event and checks who sent it, without changing the manager. The advanced session,
// and the account when a new session was started, come back in the result for
// decryptToDeviceEvent() to store.
Future<OlmManager::Decrypted> OlmManager::decryptMessage(const ToDeviceEvent& event) {
  const auto& content = event.content;
  if (textAt(content, "algorithm") != kOlmAlgorithm) throw DecryptException("Unknown encryption algorithm.");
  const auto ownKey = identityKey().value_or("");
  // Maps from our own curve25519 key to our copy of the message; a message without that entry is
  // meant for other devices.
  const auto ciphertext = content.is_object() ? content.find("ciphertext") : content.end();
  if (ciphertext == content.end() || !ciphertext->is_object() || !ciphertext->contains(ownKey)) {
    throw DecryptException("The message isn't sent for this device");
  }
  const auto& mine = ciphertext->at(ownKey);
  const auto body = textAt(mine, "body");
  const auto type = mine.is_object() && mine.contains("type") && mine.at("type").is_number_integer()
                        ? std::optional(mine.at("type").get<std::int64_t>())
                        : std::nullopt;
  if (!body || !type || (*type != 0 && *type != 1)) throw DecryptException("Unknown message type");
  const auto senderKey = textAt(content, "sender_key").value_or("");
  const olm::OlmMessage message{static_cast<std::size_t>(*type), *body};

  Decrypted result;
  std::optional<std::string> plaintext;
  if (const auto* sessions = currentSessions(senderKey)) {
    for (const auto& held : *sessions) {
      if (!held.isValid()) continue;
      try {
        // Each session is tried on a copy, so neither a failed try nor a message refused by the
        // checks below moves a held ratchet.
        auto copy = std::make_shared<olm::Session>(held.copy(pickleKey_.key));
        plaintext = copy->decrypt(message);
        OlmSession next = held;
        next.session = std::move(copy);
        next.lastReceived = now();
        result.session = std::move(next);
        break;
      } catch (const olm::OlmException&) {
        // Not one of this session's messages: the next one may know it.
      }
    }
  }
  // decryptToDeviceEvent() compares this exact text to decide on a second try, so both places must
  // change together.
  if (!plaintext && *type == 1) throw DecryptException("Unable to decrypt with any existing OLM session");
  if (!plaintext) {
    try {
      // A pre-key message that no session could read starts a new one. That can change the
      // account, so a copy is used and handed back for storing.
      auto account = copyOfAccount();
      auto inbound = account->createInboundSession(senderKey, *body);
      plaintext = std::move(inbound.plaintext);
      auto session = std::make_shared<olm::Session>(std::move(inbound.session));
      result.session = OlmSession{senderKey, session->id(), std::move(session), now()};
      result.account = std::move(account);
    } catch (const std::exception& e) {
      throw DecryptException("Decryption failed", e.what());
    }
  }

  try {
    result.plaintext = nlohmann::json::parse(*plaintext);
  } catch (const nlohmann::json::exception& e) {
    throw DecryptException("Decryption failed", e.what());
  }
  const auto& decrypted = result.plaintext;
  // Plaintext that is no JSON object also fails here, as textAt() finds no sender in it; the calls
  // to find() below thus work on an object.
  if (textAt(decrypted, "sender") != event.senderId) {
    throw DecryptException("Message was decrypted but sender doesn't match");
  }
  if (textAt(decrypted, "recipient") != ownUserId()) {
    throw DecryptException("Message was decrypted but recipient doesn't match");
  }
  const auto recipientKeys = decrypted.find("recipient_keys");
  if (recipientKeys == decrypted.end() || textAt(*recipientKeys, "ed25519") != fingerprintKey()) {
    throw DecryptException("Message was decrypted but own fingerprint Key doesn't match");
  }
  // The sender key alone proves nothing about who sent it: the device that
  // owns it must be the one whose signing key the message names.
  const auto* device = senderDevice(event.senderId, senderKey);
  const auto claimed = decrypted.find("keys");
  // The known key is tested for presence first, because two empty optionals would compare equal
  // and let a message without a key pass.
  if (!device || claimed == decrypted.end() || !device->ed25519Key() ||
      textAt(*claimed, "ed25519") != device->ed25519Key()) {
    throw DecryptException("Message was decrypted but the sending device's keys don't match");
  }
  co_return result;
}

// Returns unencrypted events unchanged. For the others it decrypts, tries again with freshly read
// sessions if none fitted, stores the new state and builds the inner event. Failures reach the
// caller as exceptions.
Future<ToDeviceEvent> OlmManager::decryptToDeviceEvent(ToDeviceEvent event) {
  if (event.type != "m.room.encrypted") co_return event;
  const auto senderKey = textAt(event.content, "sender_key").value_or("");
  if (!currentSessions(senderKey)) co_await getOlmSessions(senderKey);
  std::optional<Decrypted> decrypted;
  try {
    decrypted = co_await decryptMessage(event);
  } catch (const DecryptException& e) {
    // More sessions from the database can help only with this failure; a wrong sender or a
    // malformed message would fail again.
    if (e.message() != "Unable to decrypt with any existing OLM session") throw;
  }
  if (!decrypted) {
    // Once more with the stored sessions: another instance of this account
    // may have stored one since they were read.
    co_await getOlmSessionsForDevicesFromDatabase({senderKey});
    decrypted = co_await decryptMessage(event);
  }
  // Only a message that checked out changes anything: a refused one can be
  // decrypted again once its sender's keys are known.
  if (decrypted->account) co_await commit(decrypted->account, true);
  // A session is present here, since both ways to a plaintext set one in the result.
  co_await storeOlmSession(*decrypted->session);
  // Looked up again instead of kept from the check, because the lists may have changed during the
  // awaits.
  if (const auto* device = senderDevice(event.senderId, senderKey)) co_await markDeviceActive(*device);
  const auto& plaintext = decrypted->plaintext;
  const auto type = textAt(plaintext, "type").value_or("");
  auto content = plaintext.contains("content") ? plaintext.at("content") : nlohmann::json::object();
  // The encrypted content travels along with the inner event, and handleToDeviceEvent() reads the
  // sender's key from it.
  co_return ToDeviceEvent(type, std::move(content), event.senderId, event.content);
}

// Starts a new session with a device whose messages can't be read and sends it an "m.dummy" event
// through that session. Handled as in handleToDeviceEvent(), this makes the other side send its
// last message again. Unknown devices are ignored.
Future<void> OlmManager::restoreOlmSession(std::string userId, std::string senderKey) {
  const auto* found = senderDevice(userId, senderKey);
  if (!found) co_return;
  // Copied, since the pointer might not outlive the awaits below.
  const DeviceKeys device = *found;
  const auto key = userId + ";" + senderKey;
  const auto last = restoredOlmSessionsTime_.find(key);
  // After a restore at 12:00 a call at 12:59 is skipped and one at 13:00 goes through, as the
  // comparison is strict.
  if (last != restoredOlmSessionsTime_.end() && now() - std::chrono::hours(1) < last->second) {
    Logs::instance().w("[OlmManager] Skipping restore session, one was restored in the past hour");
    co_return;
  }
  // Noted before the first await, so a second call during the claim is skipped too. A failed
  // attempt also uses up the hour.
  restoredOlmSessionsTime_[key] = now();
  co_await startOutgoingOlmSessions({device});
  co_await sendToDeviceEncrypted({device}, "m.dummy", nlohmann::json::object());
}

// Answers a decrypted "m.dummy" by replaying the last message sent to that device, which it may
// have been unable to read. It needs the database, where that message is kept.
Future<void> OlmManager::handleToDeviceEvent(ToDeviceEvent event) {
  if (event.type != "m.dummy" || !event.encryptedContent || !storage_) co_return;
  const auto senderKey = textAt(*event.encryptedContent, "sender_key").value_or("");
  const DeviceKeys* found = nullptr;
  // The event's sender is not used: the device is searched for among all users by the curve25519
  // key that encrypted the event.
  for (const auto& [userId, list] : deviceKeys_.userDeviceKeys()) {
    for (const auto& [id, device] : list.deviceKeys) {
      if (device.curve25519Key() == senderKey) {
        found = &device;
        break;
      }
    }
    if (found) break;
  }
  if (!found) co_return;
  const DeviceKeys device = *found;
  const auto deviceId = device.deviceId().value_or("");
  Logs::instance().v("[OlmManager] Device " + device.userId + ":" + deviceId +
                     " generated a new olm session, replaying last sent message...");
  const auto sent = co_await storage_->getLastSentMessageUserDeviceKey(device.userId, deviceId);
  if (sent.empty() || sent.front().empty()) co_return;
  // Parsing without exceptions gives a discarded value for bad text, in which textAt() then finds
  // no type.
  const auto last = nlohmann::json::parse(sent.front(), nullptr, false);
  const auto type = textAt(last, "type");
  // A dummy is recorded as the last message like any other. Replaying it could make the other side
  // replay in turn, with the two answering each other without end.
  if (!type || *type == "m.dummy") co_return;
  co_await sendToDeviceEncrypted({device}, *type, last.value("content", nlohmann::json::object()));
}

// Removes blocked devices and this device itself from the caller's list, and returns false when
// that leaves none. The blocked ones are collected beforehand for the log, as they are gone from
// the list afterwards.
bool OlmManager::filterRecipients(std::vector<DeviceKeys>& devices, const std::string& eventType) const {
  std::vector<DeviceKeys> blocked;
  for (const auto& device : devices) {
    if (device.blocked()) blocked.push_back(device);
  }
  if (!blocked.empty()) {
    Logs::instance().w("Not sending " + eventType + " to " + describeDevices(blocked) +
                       ", they are blocked or unverified");
  }
  const auto ownUser = ownUserId();
  const auto ownDevice = transport_.deviceId();
  std::erase_if(devices, [&](const DeviceKeys& device) {
    return device.blocked() || (device.userId == ownUser && device.deviceId() == ownDevice);
  });
  if (devices.empty()) {
    Logs::instance().w("Not sending " + eventType + ", no devices are left to send it to");
    return false;
  }
  return true;
}

// Filters the recipients, encrypts for them and sends the result. Without an account, or when no
// recipients are left, it returns without sending.
Future<void> OlmManager::sendToDeviceEncrypted(std::vector<DeviceKeys> devices, std::string eventType,
                                               nlohmann::json payload) {
  if (!hasAccount() || !filterRecipients(devices, eventType)) co_return;
  std::vector<std::string> held;
  for (const auto& device : devices) held.push_back(device.curve25519Key().value_or(""));
  // Held from encrypting until the request is done. Two sends that copied the same session at once
  // would both encrypt with the same ratchet step, and one step would be lost when they were
  // stored.
  co_await deviceLock_.lock(held);
  std::exception_ptr failure;
  try {
    auto messages = co_await encryptToDeviceMessage(devices, eventType, std::move(payload));
    co_await transport_.sendToDevice("m.room.encrypted", transport_.newTransactionId(), std::move(messages));
  } catch (...) {
    // Kept and rethrown after the unlock, so the keys are released on success and failure alike
    // and later sends are not left waiting.
    failure = std::current_exception();
  }
  deviceLock_.unlock(held);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace matrix::encryption
