/*
 * Routes one account's end-to-end encryption between sync processing, the send path and the
 * managers that hold the keys. To-device messages are decrypted and dispatched first, so that a
 * room key is stored before the room events that need it are decrypted in the same transaction.
 * Work that sends or waits on the network is queued in SessionChanges and reaches startDetached
 * once the answer has committed; a refused answer therefore starts none of it. init or
 * initDehydrated must run first: without an account, to-device messages pass through undispatched.
 * The set of recently handled messages follows the transaction too, with a staged part and a
 * committed part.
 */
#include "matrix/encryption/encryption.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/utils/base64_unpadded.hpp"
#include "matrix/encryption/utils/secure_random.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"

namespace matrix::encryption {

using tandrel::async::Future;

// The managers are built in the order the header declares them, and later ones take references to
// earlier ones, so moving a member there can hand out an unbuilt object. The initialisers after
// `database_` must use the member, since the parameter has been moved from.
Encryption::Encryption(EncryptionTransport& transport, const EncryptionRoomSource& rooms,
                       EncryptionDeviceKeys& deviceKeys, std::shared_ptr<MatrixSdkDatabase> database)
    : transport_(transport),
      rooms_(rooms),
      deviceKeys_(deviceKeys),
      database_(std::move(database)),
      ourDeviceId_(transport.deviceId()),
      ssss_(transport, rooms, database_),
      olmManager_(transport, deviceKeys, database_),
      keyManager_(transport, rooms, database_, olmManager_, ssss_, deviceKeys),
      crossSigning_(transport, deviceKeys, rooms, ssss_, olmManager_) {
  // Detached work must never find itself inside the transaction of whoever
  // built this object or started it.
  tandrel::async::Zone::root()->run(
      [&] { scope_ = std::make_unique<tandrel::async::CancellationScope>(); });
  // Hooks rather than constructor arguments, because they reach olmManager_ and crossSigning_,
  // which are built after ssss_. They capture plain `this`: weak_from_this has no owner yet while
  // the constructor runs.
  ssss_.setAfterUnlock([this](OpenSSSS& key) { return selfSignAfterUnlock(key); });
  ssss_.setSharing({&deviceKeys_,
                    [this](std::vector<DeviceKeys> devices, std::string type, nlohmann::json payload) {
                      return sendToDeviceEncrypted(devices, std::move(type), std::move(payload));
                    },
                    [this] { return isUnknownSession(); }});
}

// The qualified call picks the free function; an unqualified one would find this method.
bool Encryption::isUnknownSession() const {
  return encryption::isUnknownSession(deviceKeys_, transport_.userId(), transport_.deviceId());
}

// A chain of conditions, each of which ends quietly: cross-signing set up, our own key list loaded
// with a master key in it, the unlocked key able to open the master secret, and something left to
// sign.
Future<void> Encryption::selfSignAfterUnlock(OpenSSSS& key) {
  if (!crossSigning_.enabled()) co_return;
  const auto& lists = deviceKeys_.userDeviceKeys();
  const auto own = lists.find(transport_.userId());
  if (own == lists.end() || !own->second.masterKey()) co_return;
  const auto holders = ssss_.keyIdsFromType(kMasterSecret);
  // An account can have several storage keys. One that does not hold the master secret cannot be
  // used to self-sign, so its unlock ends here.
  if (!holders || std::find(holders->begin(), holders->end(), key.keyId()) == holders->end()) co_return;
  // Both halves must hold to skip: a device that is already signed still goes on when the master
  // key is not directly verified, and a verified master key does not stop an unsigned device.
  if (!isUnknownSession() && own->second.masterKey()->directlyVerified.value_or(false)) co_return;
  // The unlock itself has succeeded by now, so a failed signing is logged and does not turn into a
  // failed unlock.
  try {
    co_await crossSigning_.selfSign({.openSsss = &key});
  } catch (...) {
    Logs::instance().e("[SSSS] Failed to self-sign", describeException(std::current_exception()));
  }
}

Encryption::~Encryption() = default;

// The try covers both a throw while `work` is being called and a failure of the future it returns,
// so neither reaches the scope.
void Encryption::startDetached(std::function<Future<void>()> work) {
  scope_->spawn([work = std::move(work)]() mutable -> Future<void> {
    try {
      co_await work();
    } catch (...) {
      Logs::instance().e("Error thrown in root zone", describeException(std::current_exception()));
    }
  });
}

// Three outcomes: no keyring gives the key derived from the user id, a stored key is decoded and
// used, and otherwise a random one is made and marked new for init to store. The user id goes
// along as the legacy text in each case, so that older pickles can still be read.
Future<Encryption::ChosenPickleKey> Encryption::choosePickleKey() {
  ChosenPickleKey chosen;
  chosen.key.legacyText = transport_.userId();
  if (!database_->secureStorage()) {
    chosen.key.key = toPickleKey(chosen.key.legacyText);
    co_return chosen;
  }
  if (const auto stored = co_await database_->getOlmPickleKey()) {
    auto bytes = base64decodeUnpadded(*stored);
    const bool usable = bytes.size() == chosen.key.key.size();
    if (usable) std::copy(bytes.begin(), bytes.end(), chosen.key.key.begin());
    std::fill(bytes.begin(), bytes.end(), 0);
    // Failing is deliberate. Falling through would make a new key, which init would then write
    // over the stored one, and the rows pickled under that one could no longer be read.
    if (!usable) throw std::runtime_error("The pickle key in the keyring is not 32 bytes");
    co_return chosen;
  }
  auto random = secureRandomBytes(chosen.key.key.size());
  std::copy(random.begin(), random.end(), chosen.key.key.begin());
  std::fill(random.begin(), random.end(), 0);
  chosen.isNew = true;
  co_return chosen;
}

Future<void> Encryption::init(std::optional<std::string> pickledOlmAccount) {
  auto chosen = co_await choosePickleKey();
  // In the keyring before any row is pickled under it: a row whose key was
  // lost could never be read again, while an old row still reads with the
  // key of the user id.
  if (chosen.isNew) {
    co_await database_->storeOlmPickleKey(encodeBase64Unpadded(chosen.key.key));
  }
  // Anything but asStored means the account in the store is missing or pickled the older way, so
  // it is written again under the chosen key.
  const auto restored =
      co_await olmManager_.init(std::move(pickledOlmAccount), ourDeviceId_, std::move(chosen.key));
  if (restored != OlmManager::Restored::asStored) co_await olmManager_.storeAccount();
  keyManager_.startAutoUploadKeys();
}

// Unlike init, this touches neither the keyring nor the automatic backup upload. The device id
// given here replaces the one the constructor took from the transport, and `dehydrated_` is set
// before any message can fail, since failedToDecrypt reads it.
Future<void> Encryption::initDehydrated(std::optional<std::string> pickledOlmAccount, std::string deviceId,
                                        std::string keyText, std::string algorithm) {
  ourDeviceId_ = deviceId;
  dehydrated_ = true;
  AccountPickleKey key{toPickleKey(keyText), keyText};
  // Must come after `key` is built, which copies the text for older pickles.
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (pickledOlmAccount) {
    co_await olmManager_.init(std::move(pickledOlmAccount), std::move(deviceId), std::move(key));
  } else {
    co_await olmManager_.createDehydratedDevice(std::move(deviceId), std::move(key), std::move(algorithm));
  }
}

namespace {

// The bound on remembered messages: when the 1001st is committed, the oldest is forgotten and
// would be decrypted again if it came back.
constexpr std::size_t kSeenMessages = 1000;

// Content comes from other devices and may have any shape. A non-object, a missing key and a value
// that is not a string all give none, where a plain get would throw.
std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// What a log line may say of a to-device message: never its content, which
// may hold keys or secrets.
std::string describe(const ToDeviceEvent& event) {
  std::string text = event.type + " from " + event.senderId;
  if (const auto roomId = textAt(event.content, "room_id")) text += " in " + *roomId;
  if (const auto sessionId = textAt(event.content, "session_id")) text += " for session " + *sessionId;
  return text;
}

}  // namespace

// Two steps: at the commit the weak pointer is locked, then the work goes to the scope. If this
// object is gone by then, the work is dropped. `work` may itself capture plain `this`, because the
// scope it runs under ends with the object.
template <class F>
void Encryption::afterAnswer(SessionChanges& changes, F work) {
  changes.onCommit([self = weak_from_this(), work = std::move(work)]() mutable {
    if (const auto encryption = self.lock()) encryption->startDetached(std::move(work));
  });
}

// For sender key "abc" and a body hashing to 123 the identity is "abc|123"; without a sender key
// it is "|123". std::hash need not give the same value in another run, so identities must stay in
// memory and not be stored.
std::optional<std::string> Encryption::messageIdentity(const ToDeviceEvent& event) const {
  const auto ciphertext = event.content.is_object() ? event.content.find("ciphertext") : event.content.end();
  if (ciphertext == event.content.end() || !ciphertext->is_object()) return std::nullopt;
  const auto mine = ciphertext->find(identityKey().value_or(""));
  if (mine == ciphertext->end()) return std::nullopt;
  const auto body = textAt(*mine, "body");
  if (!body) return std::nullopt;
  return textAt(event.content, "sender_key").value_or("") + "|" +
         std::to_string(std::hash<std::string>{}(*body));
}

Future<std::vector<ToDeviceEvent>> Encryption::handleToDeviceEvents(std::vector<ToDeviceEvent> events,
                                                                    SessionChanges& changes) {
  std::vector<ToDeviceEvent> handled;
  handled.reserve(events.size());
  for (auto& event : events) {
    Logs::instance().v("Got to_device event " + describe(event));
    if (!enabled()) {
      handled.push_back(std::move(event));
      continue;
    }
    if (event.type == "m.room.encrypted") {
      // Taken before decryption, which replaces the content that holds the ciphertext.
      const auto identity = messageIdentity(event);
      // `held` catches a message from an earlier committed answer, `staged` one repeated within
      // the running transaction. A dropped message is left out of the result too, so listeners do
      // not see it twice.
      if (identity && (seen_->held.count(*identity) || seen_->staged.count(*identity))) {
        Logs::instance().d("Dropping a to-device message from " + event.senderId + " that was handled before");
        continue;
      }
      event = co_await decryptInAnswer(std::move(event), changes);
      // A message that failed to decrypt comes back as it was, without encryptedContent, and is
      // not remembered: a later delivery gets another try.
      if (identity && event.encryptedContent && database_) {
        seen_->staged.insert(*identity);
        // The first callback moves the id from staged to held; the second takes it back when the
        // transaction fails, so the retry is not mistaken for a repeat. Both hold `seen_` by
        // shared pointer and do not need this object to be alive.
        database_->afterCommit(
            [seen = seen_, id = *identity]() noexcept {
              seen->staged.erase(id);
              // Keeps `held` and `order` the same size: an id queued twice would later evict an
              // entry that is still meant to count.
              if (!seen->held.insert(id).second) return;
              seen->order.push_back(id);
              if (seen->order.size() > kSeenMessages) {
                seen->held.erase(seen->order.front());
                seen->order.pop_front();
              }
            },
            [seen = seen_, id = *identity]() noexcept { seen->staged.erase(id); });
      }
      Logs::instance().v("Decrypted to_device event is: " + describe(event));
    }
    // Awaited one by one, so a room key is stored before the next message is looked at.
    co_await dispatch(event, &changes);
    handled.push_back(std::move(event));
  }
  co_return handled;
}

Future<ToDeviceEvent> Encryption::decryptInAnswer(ToDeviceEvent event, SessionChanges& changes) {
  try {
    // Passed without a move, because the failure path still reports this event and returns it.
    co_return co_await olmManager_.decryptToDeviceEvent(event);
  } catch (...) {
    failedToDecrypt(event, std::current_exception(), &changes);
  }
  co_return event;
}

Future<ToDeviceEvent> Encryption::decryptToDeviceEvent(ToDeviceEvent event) {
  try {
    co_return co_await olmManager_.decryptToDeviceEvent(event);
  } catch (...) {
    failedToDecrypt(event, std::current_exception(), nullptr);
  }
  co_return event;
}

// `changes` is null outside an answer: then the report and the restore start at once. Inside one,
// both wait for the commit, so an answer that is refused and retried does not report the same
// failure twice. The report is queued first and so runs before the restore starts.
void Encryption::failedToDecrypt(const ToDeviceEvent& event, std::exception_ptr error, SessionChanges* changes) {
  const auto senderKey = textAt(event.content, "sender_key").value_or("");
  Logs::instance().w("[LibOlm] Could not decrypt to device event from " + event.senderId + " with sender key " +
                         senderKey,
                     describeException(error));
  // A dehydrated device has no token of its own to send with.
  if (dehydrated_) {
    deviceKeys_.reportEncryptionError(error);
    return;
  }
  // The restore sends and claims keys: never from inside an answer.
  auto restore = [this, userId = event.senderId, senderKey] {
    return olmManager_.restoreOlmSession(userId, senderKey);
  };
  if (changes) {
    changes->onCommit([self = weak_from_this(), error] {
      if (const auto encryption = self.lock()) encryption->deviceKeys_.reportEncryptionError(error);
    });
    afterAnswer(*changes, std::move(restore));
  } else {
    deviceKeys_.reportEncryptionError(error);
    startDetached(std::move(restore));
  }
}

Future<void> Encryption::handleToDeviceEvent(ToDeviceEvent event) { co_await dispatch(event, nullptr); }

// The tests are separate ifs, not a chain: a room key from our own user is stored here and also
// starts the check for missing cached secrets. The queued lambdas copy the event, since the
// reference ends with this call.
Future<void> Encryption::dispatch(const ToDeviceEvent& event, SessionChanges* changes) {
  // A room key is stored in the answer, before its messages decrypt;
  // forwards, key requests, verification steps and secrets send or wait on
  // the network, so they start once the answer is in.
  const auto detached = [&](std::function<Future<void>()> work) {
    if (changes) {
      afterAnswer(*changes, std::move(work));
    } else {
      startDetached(std::move(work));
    }
  };
  // A verification's state changes, and what it sends, wait for the
  // answer's commit.
  if (event.type.rfind(kVerificationPrefix, 0) == 0) {
    detached([this, event] { return keyVerificationManager_.handleToDeviceEvent(event); });
  }
  if (event.type == "m.room_key") co_await keyManager_.handleToDeviceEvent(event);
  if (event.type == "m.forwarded_room_key" || event.type == "m.room_key_request") {
    detached([this, event] { return keyManager_.handleToDeviceEvent(event); });
  }
  if (event.type == "m.dummy") detached([this, event] { return olmManager_.handleToDeviceEvent(event); });
  // A secret is cached only once the answer that brought it is in the store.
  if (event.type.starts_with("m.secret.")) detached([this, event] { return ssss_.handleToDeviceEvent(event); });
  if (event.senderId == transport_.userId()) detached([this] { return ssss_.periodicallyRequestMissingCache(); });
  co_return;
}

// Verification in a room comes in two shapes: steps whose event type has the prefix, and the
// opening request, an "m.room.message" whose msgtype is "m.key.verification.request".
void Encryption::handleRoomEvent(const std::string& roomId, const MatrixEvent& event, SessionChanges& changes) {
  if (!enabled()) return;
  const auto isStep = [](const std::string& type) { return type.rfind(kVerificationPrefix, 0) == 0; };
  const bool step = isStep(event.type) ||
                    (event.type == "m.room.message" && isStep(textAt(event.content, "msgtype").value_or("")));
  if (!step) return;
  afterAnswer(changes, [this, roomId, event] { return keyVerificationManager_.handleEventUpdate(roomId, event); });
}

void Encryption::onSync() {
  startDetached([this] { return keyVerificationManager_.cleanup(); });
}

// Not a coroutine, so the filter has already narrowed the caller's list when the future is
// returned. Without an account, or when the filter returns false, the future is ready and nothing
// has been sent: callers see no error.
Future<void> Encryption::sendToDeviceEncrypted(std::vector<DeviceKeys>& devices, std::string type,
                                               nlohmann::json payload) {
  if (!enabled()) return tandrel::async::readyFuture();
  if (!olmManager_.filterRecipients(devices, type)) return tandrel::async::readyFuture();
  return olmManager_.sendToDeviceEncrypted(devices, std::move(type), std::move(payload));
}

Future<SyncEncryption::Release> Encryption::holdDevices(std::vector<std::string> identityKeys) {
  // Sorted and without repeats, [b, a, b] becomes [a, b]: each key is locked once, and the release
  // unlocks exactly the list that was locked.
  std::sort(identityKeys.begin(), identityKeys.end());
  identityKeys.erase(std::unique(identityKeys.begin(), identityKeys.end()), identityKeys.end());
  co_await olmManager_.deviceLock().lock(identityKeys);
  co_return Release([self = weak_from_this(), identityKeys] {
    if (const auto encryption = self.lock()) encryption->olmManager_.deviceLock().unlock(identityKeys);
  });
}

Future<MatrixEvent> Encryption::decryptRoomEvent(std::string roomId, MatrixEvent event, bool /*live*/,
                                                 SessionChanges& changes) {
  // Part of the answer's transaction: it sees the room keys the answer has
  // stored so far.
  auto result = co_await decryptWithLoading(roomId, event);
  // The request stores what it finds in a transaction of its own: only once
  // this answer is in.
  if (const auto missing = missingSession(event, result)) {
    changes.onCommit([self = weak_from_this(), roomId, missing = *missing] {
      if (const auto encryption = self.lock()) encryption->requestMissingSession(roomId, missing);
    });
  }
  co_return result;
}

// Known users are marked outdated now; users without a list are handed over after the commit, and
// those who left matter only if a list exists. With lists for a and b, changed [a, c] and left [b,
// d] mark a as outdated and report [c] and [b]; d is ignored.
Future<void> Encryption::handleDeviceLists(DeviceListsUpdate deviceLists, SessionChanges& changes) {
  const auto& known = deviceKeys_.userDeviceKeys();
  std::vector<std::string> changedWithoutList;
  for (const auto& userId : deviceLists.changed) {
    if (!known.count(userId)) {
      changedWithoutList.push_back(userId);
      continue;
    }
    co_await deviceKeys_.editDeviceKeysList(userId, [](DeviceKeysList& list) { list.outdated = true; });
  }
  std::vector<std::string> left;
  for (const auto& userId : deviceLists.left) {
    if (known.count(userId)) left.push_back(userId);
  }
  if (changedWithoutList.empty() && left.empty()) co_return;
  changes.onCommit([self = weak_from_this(), changedWithoutList, left] {
    if (const auto encryption = self.lock()) encryption->deviceKeys_.deviceListsChanged(changedWithoutList, left);
  });
}

void Encryption::handleOneTimeKeyCounts(std::optional<std::map<std::string, std::int64_t>> counts,
                                        std::optional<std::vector<std::string>> fallbackKeyTypes,
                                        SessionChanges& changes) {
  // Nothing of a refused answer may reach the server: the upkeep (and its
  // upload, which writes the account) starts only once the answer is in.
  changes.onCommit([self = weak_from_this(), counts = std::move(counts),
                    fallbackKeyTypes = std::move(fallbackKeyTypes)]() noexcept {
    if (const auto encryption = self.lock()) {
      try {
        encryption->handleDeviceOneTimeKeysCount(counts, fallbackKeyTypes);
      } catch (...) {
        Logs::instance().e("Could not start the one-time key upkeep",
                           describeException(std::current_exception()));
      }
    }
  });
}

void Encryption::handleDeviceOneTimeKeysCount(
    std::optional<std::map<std::string, std::int64_t>> counts,
    std::optional<std::vector<std::string>> fallbackKeyTypes) {
  // Counts and key types are moved into the work, which may run after this call has returned.
  // Absent counts stay distinct from an empty map.
  startDetached([this, counts = std::move(counts), fallbackKeyTypes = std::move(fallbackKeyTypes)] {
    return olmManager_.handleDeviceOneTimeKeysCount(counts, fallbackKeyTypes);
  });
}

void Encryption::handleAnswerProcessed(SessionChanges& changes) {
  // Decided while the answer is processed, not at its commit. A dehydrated device stops here, as
  // initDehydrated never starts the automatic upload. Being the last step, its upload is queued
  // behind the answer's other changes.
  if (!keyManager_.autoUploadsKeys()) return;
  afterAnswer(changes, [this] { return keyManager_.uploadInboundGroupSessions(true); });
}

std::int64_t Encryption::maxNumberOfOneTimeKeys() const {
  return olmManager_.maxNumberOfOneTimeKeys().value_or(100);
}

}  // namespace matrix::encryption
