/*
 * Keeps the Megolm sessions of the rooms: inbound ones that open messages and, per room, an
 * outbound one that encrypts. To encrypt, a caller waits for the room's turn, loads the stored
 * session, drops it or shares it with new devices as needed, creates one if none is left, and
 * encrypts on a copy. New keys and outbound changes go through a database transaction and replace
 * the held state after its commit, so memory does not run ahead of the store. The inner steps rely
 * on their caller's turn and must not take it themselves.
 */
#include "matrix/encryption/key_manager.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/olm/olm_exception.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/async/clock.hpp"
#include "matrix/src/utils/async/microtask.hpp"

namespace matrix::encryption {

using tandrel::async::Completer;
using tandrel::async::Future;

namespace {

constexpr std::int64_t kDefaultRotationMessages = 100;
// Seven days: 7 * 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kDefaultRotationMs = 604800000;

// Reads a rotation limit from the room's encryption state. Missing state, a missing key and a
// value that is not an integer, such as "100", give the fallback.
std::int64_t rotationSetting(const std::optional<nlohmann::json>& content, const char* key,
                             std::int64_t fallback) {
  if (!content || !content->is_object()) return fallback;
  const auto found = content->find(key);
  if (found == content->end() || !found->is_number_integer()) return fallback;
  return found->get<std::int64_t>();
}

std::string describe(std::exception_ptr error) { return describeException(error); }

}  // namespace

// A first come, first served lock for one room, built for coroutines: a waiter suspends on its
// Completer instead of blocking the thread.
struct KeyManager::RoomLock {
  struct Waiting {
    Completer<void> granted;
  };
  bool held = false;
  std::deque<std::shared_ptr<Waiting>> waiters;

  static void release(const std::shared_ptr<RoomLock>& lock) {
    if (lock->waiters.empty()) {
      lock->held = false;
      return;
    }
    // held stays true while the turn passes on, so a newcomer arriving before the granted waiter
    // resumes still has to queue. The waiter leaves the queue before it is granted, hence a
    // granted one is never found there.
    auto next = std::move(lock->waiters.front());
    lock->waiters.pop_front();
    next->granted.complete();
  }
};

// The room's outbound session is this holder's until it ends.
class KeyManager::RoomTurn {
 public:
  // Expects a lock already held on its behalf; it does not acquire, it only releases at the end.
  // Copying is deleted because two holders would release twice.
  explicit RoomTurn(std::shared_ptr<RoomLock> lock) : lock_(std::move(lock)) {}
  ~RoomTurn() { RoomLock::release(lock_); }
  RoomTurn(const RoomTurn&) = delete;
  RoomTurn& operator=(const RoomTurn&) = delete;

 private:
  std::shared_ptr<RoomLock> lock_;
};

KeyManager::KeyManager(EncryptionTransport& transport, const EncryptionRoomSource& rooms,
                       std::shared_ptr<MatrixSdkDatabase> database, const OlmManager& olm, SSSS& ssss,
                       EncryptionDeviceKeys& deviceKeys)
    : transport_(transport),
      rooms_(rooms),
      database_(database),
      olm_(olm),
      storage_(std::move(database)),
      ssss_(ssss),
      deviceKeys_(deviceKeys) {
  // Detached work never finds itself inside its starter's transaction.
  tandrel::async::Zone::root()->run([&] { scope_ = std::make_unique<tandrel::async::CancellationScope>(); });
  // A backup key shared by another device must open the current backup;
  // once it is here, what was asked of the backup before is asked again.
  ssss_.setValidator(kBackupKeySecret, [this](std::string privateKey) { return isBackupKeyValid(std::move(privateKey)); });
  ssss_.setCacheCallback(kBackupKeySecret, [this](const std::string&) { backupKeyCached(); });
}

// Looks only at the last event of each encrypted room, not at older messages. An event qualifies
// if decryptRoomEventSync left it encrypted with can_request_session set and its session id and
// sender key are still readable.
void KeyManager::backupKeyCached() {
  autoRequests_.clear();
  for (const auto& roomId : rooms_.encryptedRoomIds()) {
    const auto last = rooms_.lastEvent(roomId);
    if (!last || last->type != "m.room.encrypted" || !last->content.is_object() ||
        last->content.value("can_request_session", nlohmann::json()) != true) {
      continue;
    }
    const auto sessionId = last->content.find("session_id");
    const auto senderKey = last->content.find("sender_key");
    if (sessionId == last->content.end() || !sessionId->is_string() || senderKey == last->content.end() ||
        !senderKey->is_string()) {
      continue;
    }
    tandrel::async::spawn(maybeAutoRequest(roomId, *sessionId, *senderKey));
  }
}

KeyManager::~KeyManager() = default;

// Read afresh on each call, so it follows the logged-in user. The reference is to a member that
// the next call overwrites.
const std::string& KeyManager::legacyKeyText() const {
  legacyKeyText_ = transport_.userId();
  return legacyKeyText_;
}

bool KeyManager::inTransaction() const { return database_->isInTransaction(); }

Future<std::unique_ptr<KeyManager::RoomTurn>> KeyManager::takeTurn(std::string roomId) {
  auto& slot = locks_[roomId];
  if (!slot) slot = std::make_shared<RoomLock>();
  const auto lock = slot;
  // Nothing suspends between this test and setting held, so two coroutines cannot both find the
  // lock free.
  if (!lock->held) {
    lock->held = true;
    co_return std::make_unique<RoomTurn>(lock);
  }
  auto waiting = std::make_shared<RoomLock::Waiting>();
  lock->waiters.push_back(waiting);
  // A waiter stopped before its turn leaves the queue; one stopped after it
  // was granted hands the turn on.
  struct Pending {
    std::shared_ptr<RoomLock> lock;
    std::shared_ptr<RoomLock::Waiting> waiting;
    bool taken = false;
    // Runs also when the coroutine is destroyed while it waits. A completed grant means the lock
    // is already ours and has to be passed on, or the room would stay locked for good.
    ~Pending() {
      if (taken) return;
      if (waiting->granted.isCompleted()) {
        RoomLock::release(lock);
      } else {
        std::erase(lock->waiters, waiting);
      }
    }
  } pending{lock, waiting};
  co_await waiting->granted.future();
  // From here the RoomTurn is responsible for the release; without this mark the lock would be
  // released twice.
  pending.taken = true;
  co_return std::make_unique<RoomTurn>(lock);
}

// --- Inbound sessions ---

std::shared_ptr<SessionKey> KeyManager::getInboundGroupSession(const std::string& roomId,
                                                               const std::string& sessionId) const {
  const auto find = [&](const Sessions& sessions) -> std::shared_ptr<SessionKey> {
    const auto room = sessions.find(roomId);
    if (room == sessions.end()) return nullptr;
    const auto session = room->second.find(sessionId);
    if (session == room->second.end()) return nullptr;
    return session->second;
  };
  // Code inside a transaction has to find the keys it has just written, though they are not
  // committed. Outside one, staged sessions stay hidden because they may yet be undone.
  if (inTransaction()) {
    if (auto staged = find(held_->staged)) return staged;
  }
  auto session = find(held_->inbound);
  // An entry whose own id differs from the one it is filed under counts as not held.
  if (session && !session->sessionId.empty() && session->sessionId != sessionId) return nullptr;
  return session;
}

Future<std::shared_ptr<SessionKey>> KeyManager::loadInboundGroupSession(std::string roomId,
                                                                        std::string sessionId) {
  // Memory comes first, then the store. Null covers every way of having no usable session: not
  // logged in, no row, an unreadable row, another room's row or a pickle that does not open.
  if (auto held = getInboundGroupSession(roomId, sessionId)) co_return held;
  if (transport_.userId().empty()) co_return nullptr;
  std::optional<StoredInboundGroupSession> row;
  try {
    row = co_await storage_.getInboundGroupSession(sessionId);
  } catch (const std::invalid_argument& e) {
    Logs::instance().w("Unreadable inbound group session " + sessionId, e.what());
  }
  // A session id names one room's session: a row of another room opens
  // nothing here.
  if (row && row->roomId != roomId) foreignSessions_.emplace(roomId, sessionId);
  // The pair noted above lets isSessionOfAnotherRoom answer without a database read, so decryption
  // can report a wrong room instead of a missing key.
  if (!row || row->roomId != roomId) co_return nullptr;
  auto session = std::make_shared<SessionKey>(SessionKey::fromDb(*row, olm_.pickleKey(), legacyKeyText()));
  if (!session->isValid() || session->sessionId.empty() || session->sessionId != sessionId) {
    co_return nullptr;
  }
  // What appeared meanwhile wins.
  if (auto held = getInboundGroupSession(roomId, sessionId)) co_return held;
  held_->inbound[roomId][sessionId] = session;
  co_return session;
}

Future<void> KeyManager::setInboundGroupSession(std::string roomId, std::string sessionId,
                                                std::string senderKey, nlohmann::json content,
                                                InboundOptions options) {
  // A key that is refused, whether malformed, misnamed or no better than the held one, ends this
  // call without an error. Success means that the transaction is through.
  if (transport_.userId().empty()) co_return;
  const auto old = co_await loadInboundGroupSession(roomId, sessionId);
  if (!content.is_object() || content.value("algorithm", nlohmann::json()) != kMegolmAlgorithm) co_return;

  std::shared_ptr<olm::InboundGroupSession> library;
  try {
    const auto key = content.value("session_key", nlohmann::json());
    if (!key.is_string()) throw std::invalid_argument("session_key is not a text");
    const auto& text = key.get_ref<const std::string&>();
    // Forwarded keys come in the export format and direct ones in the signed session key format.
    // The library reads each with its own function, so the flag has to match the source.
    library = std::make_shared<olm::InboundGroupSession>(options.forwarded ? olm::InboundGroupSession::import(text)
                                                                           : olm::InboundGroupSession::create(text));
  } catch (...) {
    Logs::instance().e("[LibOlm] Could not create new InboundGroupSession", describe(std::current_exception()));
    co_return;
  }
  // Otherwise a key could take the place of another session's.
  if (library->id() != sessionId) {
    Logs::instance().w("[KeyManager] Ignoring a room key whose session id is not its own: " + sessionId);
    co_return;
  }

  auto session = std::make_shared<SessionKey>();
  session->content = std::move(content);
  session->allowedAtIndex = std::move(options.allowedAtIndex);
  session->senderClaimedKeys = std::move(options.senderClaimedKeys);
  session->senderKey = std::move(senderKey);
  session->roomId = roomId;
  session->sessionId = sessionId;
  session->inboundGroupSession = std::move(library);

  if (old) {
    const auto oldFirst = old->firstKnownIndex();
    const auto newFirst = session->firstKnownIndex();
    // A lower first index opens more messages, and at equal indexes the shorter forwarding chain
    // wins. A held key from index 10 gives way to one from 4 even if that was forwarded more
    // often; at 4 against 4, a chain of 0 beats 1, and a full tie keeps the held key.
    const bool better = newFirst < oldFirst ||
                        (newFirst == oldFirst && session->forwardingCurve25519KeyChain().size() <
                                                     old->forwardingCurve25519KeyChain().size());
    if (!better) co_return;
  }
  if (!transport_.hasAccessToken()) co_return;

  const auto row = session->toDb(olm_.pickleKey());
  const bool uploaded = options.uploaded;
  // The commit callbacks capture this shared state and not the manager, so they do not depend on
  // the manager's lifetime.
  auto held = held_;
  auto written = database_->transaction([this, row, held, session, uploaded]() -> Future<void> {
    co_await storage_.storeInboundGroupSession(row.roomId, row.sessionId, row.pickle, row.content, row.indexes,
                                               row.allowedAtIndex, row.senderKey, row.senderClaimedKeys);
    // In the same transaction as the key, so a key is not stored without its uploaded mark.
    if (uploaded) co_await storage_.markInboundGroupSessionAsUploaded(row.sessionId);
    held->staged[row.roomId][row.sessionId] = session;
    const auto unstage = [held, session] {
      auto room = held->staged.find(session->roomId);
      if (room == held->staged.end()) return;
      auto entry = room->second.find(session->sessionId);
      // Only this very session is removed: a later key for the same id may have taken its place in
      // the staging area.
      if (entry != room->second.end() && entry->second == session) room->second.erase(entry);
      if (room->second.empty()) held->staged.erase(room);
    };
    database_->afterCommit(
        [held, session, unstage]() noexcept {
          unstage();
          // Put in place before the event below is sent, so that a listener looking the session up
          // finds it.
          held->inbound[session->roomId][session->sessionId] = session;
          held->sessionStored.add(StoredRoomKey{session->roomId, session->sessionId});
        },
        unstage);
  });
  co_await written;
}

// Answers from memory alone: the pairs that loadInboundGroupSession noted, then held and staged
// sessions filed under other rooms. False therefore means not known, not that the store has no
// such row.
bool KeyManager::isSessionOfAnotherRoom(const std::string& roomId, const std::string& sessionId) const {
  if (foreignSessions_.contains({roomId, sessionId})) return true;
  for (const auto* sessions : {&held_->inbound, &held_->staged}) {
    for (const auto& [heldRoom, byId] : *sessions) {
      if (heldRoom != roomId && byId.contains(sessionId)) return true;
    }
  }
  return false;
}

void KeyManager::persistIndexes(const std::shared_ptr<SessionKey>& session) const {
  // One write per session at a time, of the records as they are when it
  // runs: a page of messages costs one write, not one each.
  if (!held_->indexWrites.insert(session->sessionId).second) return;
  auto* storage = const_cast<EncryptionStorage*>(&storage_);
  // Outside the caller's transaction: a replay record is true of the event
  // whether or not the answer that brought it is kept.
  tandrel::async::spawn(scope_->run([storage, held = held_, session]() -> Future<void> {
    Completer<void> turn;
    // Waiting one microtask lets the running code finish decrypting its page, so the records of
    // those messages go into this one write.
    tandrel::async::scheduleMicrotask([turn] { turn.complete(); });
    co_await turn.future();
    // Cleared before the text is built and written. A record added while the write is under way
    // can then start another; cleared afterwards, that record would stay unsaved until the next
    // one.
    held->indexWrites.erase(session->sessionId);
    try {
      co_await storage->updateInboundGroupSessionIndexes(indexesJson(session->indexes), session->sessionId);
    } catch (const tandrel::async::CancelledException&) {
    } catch (...) {
      Logs::instance().e("Ignoring error for updating indexes", describe(std::current_exception()));
    }
  }));
}

// --- Outbound sessions ---

const OutboundGroupSession* KeyManager::getOutboundGroupSession(const std::string& roomId) const {
  const auto found = held_->outbound.find(roomId);
  return found == held_->outbound.end() ? nullptr : &found->second;
}

// Forgets the held sessions but not their rows. Rooms already marked in loadedOutbound_ are not
// read again, so their next message creates a new session.
void KeyManager::clearOutboundGroupSessions() { held_->outbound.clear(); }

Future<void> KeyManager::loadOutboundGroupSession(std::string roomId) {
  if (loadedOutbound_.contains(roomId) || held_->outbound.contains(roomId) || transport_.userId().empty()) {
    co_return;
  }
  // Marked before the read suspends, so a second caller does not read as well. A missing or
  // unreadable row is not retried either.
  loadedOutbound_.insert(roomId);
  std::optional<OutboundGroupSessionRow> row;
  try {
    row = co_await storage_.getOutboundGroupSession(roomId);
  } catch (const std::invalid_argument& e) {
    Logs::instance().w("Unreadable outbound group session of " + roomId, e.what());
  }
  if (!row) co_return;
  auto session = OutboundGroupSession::fromDb(*row, olm_.pickleKey(), legacyKeyText());
  // A session that was set while the row was being read is newer and stays.
  if (session.isValid() && !held_->outbound.contains(roomId)) {
    held_->outbound.emplace(roomId, std::move(session));
  }
}

Future<void> KeyManager::storeOutboundGroupSession(std::string roomId, OutboundGroupSession session) {
  if (transport_.userId().empty()) co_return;
  const auto row = session.toDb(roomId, olm_.pickleKey());
  auto held = held_;
  auto written = database_->transaction([this, row, held, roomId, session]() -> Future<void> {
    co_await storage_.storeOutboundGroupSession(row.roomId, row.pickle, row.deviceIds, row.creationTime);
    // The held session is replaced after the commit; if the write fails, memory and store both
    // stay at the earlier state.
    database_->afterCommit([held, roomId, session]() noexcept { held->outbound.insert_or_assign(roomId, session); });
  });
  co_await written;
}

Future<void> KeyManager::wipeOutboundGroupSession(std::string roomId) {
  auto held = held_;
  auto removed = database_->transaction([this, held, roomId]() -> Future<void> {
    co_await storage_.removeOutboundGroupSession(roomId);
    database_->afterCommit([held, roomId]() noexcept { held->outbound.erase(roomId); });
  });
  co_await removed;
}

DeviceMap KeyManager::deviceMap(const std::vector<DeviceKeys>& devices) const {
  DeviceMap map;
  for (const auto& device : devices) {
    if (!device.deviceId()) {
      Logs::instance().w("[KeyManager] ignoring device without deviceid");
      continue;
    }
    // The value is true for a device that must not get the key. Excluded devices are recorded too,
    // so that later comparisons can tell one that was left out before from one that is new.
    map[device.userId][*device.deviceId()] = !device.encryptToDevice();
  }
  return map;
}

// Decides whether the room's outbound session may go on. True means that no usable session is
// left, false that it was kept. wipe forces the removal, and use allows sharing the key with new
// devices. Callers here ignore the result and look the session up again.
Future<bool> KeyManager::clearOrUseOutboundGroupSession(std::string roomId, bool wipe, bool use) {
  const auto* current = getOutboundGroupSession(roomId);
  if (!rooms_.encryptionAlgorithm(roomId) || !current || !current->isValid()) co_return true;
  const auto sessionId = current->outboundGroupSession->id();

  if (!wipe) {
    const auto settings = rooms_.stateContent(roomId, "m.room.encryption", "");
    const auto maxMessages = rotationSetting(settings, "rotation_period_msgs", kDefaultRotationMessages);
    const auto maxAge = std::chrono::milliseconds(rotationSetting(settings, "rotation_period_ms", kDefaultRotationMs));
    // With the default of 100, a session that has sent 100 messages is replaced before the next
    // one. The age limit is strict: a session exactly at its maximum age still passes.
    wipe = static_cast<std::int64_t>(*current->sentMessages()) >= maxMessages ||
           current->creationTime + maxAge < tandrel::async::Clock::current()->now();
  }
  // Our own inbound half is needed to read back what we send and to record which device may have
  // the key from which index, so an outbound session without it is given up.
  const auto inbound = co_await loadInboundGroupSession(roomId, sessionId);
  if (!wipe && !inbound) {
    Logs::instance().w("No inbound megolm session found for outbound session!");
    wipe = true;
  }

  std::vector<DeviceKeys> devices;
  DeviceMap newMap;
  std::set<std::pair<std::string, std::string>> candidates;
  if (!wipe && delivery_) {
    devices = co_await delivery_->roomDevices(roomId);
    newMap = deviceMap(devices);
    // Fetching the devices suspends, and the session may have been replaced or dropped meanwhile,
    // so the earlier pointer is not reused.
    current = getOutboundGroupSession(roomId);
    if (!current || !current->isValid()) co_return true;
    const auto& oldMap = current->devices;
    for (const auto& [userId, byDevice] : oldMap) {
      // Someone who left still holds the key and could read on, so the session has to end.
      if (!newMap.contains(userId)) {
        wipe = true;  // a member left
        break;
      }
    }
    for (const auto& [userId, byDevice] : newMap) {
      if (wipe) break;
      const auto old = oldMap.find(userId);
      if (old == oldMap.end()) {
        // All devices of a new member are collected, including excluded ones; the filter before
        // sharing takes those out.
        for (const auto& [deviceId, excluded] : byDevice) candidates.emplace(userId, deviceId);
        continue;
      }
      for (const auto& [deviceId, excluded] : byDevice) {
        const auto was = old->second.find(deviceId);
        // This holds for a device that was served before and for one seen for the first time, as
        // when a known member adds a device that must not get keys.
        if (excluded && (was == old->second.end() || !was->second)) wipe = true;  // newly excluded
      }
      for (const auto& [deviceId, excluded] : old->second) {
        const auto now = byDevice.find(deviceId);
        if (!excluded && (now == byDevice.end() || now->second)) wipe = true;  // gone or excluded
      }
      if (wipe) break;
      for (const auto& [deviceId, excluded] : byDevice) {
        const auto was = old->second.find(deviceId);
        // Of a known member, only devices that are allowed now and were absent or excluded before
        // need the key.
        if (!excluded && (was == old->second.end() || was->second)) candidates.emplace(userId, deviceId);
      }
    }
  }
  if (wipe) {
    co_await wipeOutboundGroupSession(roomId);
    co_return true;
  }
  // When the key is not to be shared, the new device map is not stored either, so the next message
  // still sees those devices as new.
  if (!use || !delivery_) co_return false;

  std::vector<DeviceKeys> newDevices;
  for (const auto& device : devices) {
    if (device.deviceId() && candidates.contains({device.userId, *device.deviceId()}) && device.encryptToDevice()) {
      newDevices.push_back(device);
    }
  }
  // Works on a copy, so a failed share leaves the held session with its old device map.
  auto next = current->copy(olm_.pickleKey());
  next.devices = std::move(newMap);
  try {
    if (!newDevices.empty()) {
      // The key is exported at the present index, so new devices can read from here on but not
      // back. After 12 messages the index is 12, and messages 0 to 11 stay closed to them.
      const auto index = static_cast<std::int64_t>(next.outboundGroupSession->messageIndex());
      const nlohmann::json content = {{"algorithm", kMegolmAlgorithm},
                                      {"room_id", roomId},
                                      {"session_id", sessionId},
                                      {"session_key", next.outboundGroupSession->sessionKey()}};
      auto allowed = inbound->allowedAtIndex;
      for (const auto& device : newDevices) {
        // emplace keeps an index already recorded for that key, so a device admitted again does
        // not lose its earlier, wider allowance.
        if (const auto key = device.curve25519Key()) allowed[device.userId].emplace(*key, index);
      }
      co_await storage_.updateInboundGroupSessionAllowedAtIndex(allowedAtIndexJson(allowed), sessionId);
      // Updated after the store has accepted the new map, so the held record does not claim more
      // than is saved.
      inbound->allowedAtIndex = std::move(allowed);
      co_await delivery_->sendToDevicesEncrypted(newDevices, "m.room_key", content);
    }
    // Only now: a device whose share failed stays new, so the next message
    // serves it.
    co_await storeOutboundGroupSession(roomId, std::move(next));
  } catch (const tandrel::async::CancelledException&) {
    throw;
  } catch (...) {
    // Not rethrown: devices that already have the key can still read the coming message, so
    // sending goes on with the session as it was.
    Logs::instance().e("[LibOlm] Unable to re-send the session key at later index to new devices",
                       describe(std::current_exception()));
  }
  co_return false;
}

Future<void> KeyManager::createOutboundGroupSession(std::string roomId) {
  // Ends a usable old session first; with wipe set, neither the rotation limits nor the devices
  // are checked.
  co_await clearOrUseOutboundGroupSession(roomId, true, true);
  if (delivery_) co_await delivery_->firstSyncDone();
  if (!rooms_.encryptionAlgorithm(roomId)) {
    throw std::runtime_error("Tried to create a megolm session in a non-existing room (" + roomId + ")!");
  }
  if (transport_.userId().empty()) throw std::runtime_error("Tried to create a megolm session without being logged in!");
  if (!delivery_) throw std::runtime_error("Room keys can not be shared from this device yet");

  auto devices = co_await delivery_->roomDevices(roomId);
  OutboundGroupSession session;
  // Built before the excluded devices are erased below. If they were missing from the map, the
  // next check would take each for newly excluded and wipe the session again.
  session.devices = deviceMap(devices);
  std::erase_if(devices, [](const DeviceKeys& device) { return !device.encryptToDevice(); });
  session.outboundGroupSession = std::make_shared<olm::OutboundGroupSession>(olm::OutboundGroupSession::create());
  session.creationTime = tandrel::async::Clock::current()->now();
  const auto sessionId = session.outboundGroupSession->id();
  // The same content serves our own inbound session and the message to the devices, so both start
  // from the same key and index.
  const nlohmann::json content = {{"algorithm", kMegolmAlgorithm},
                                  {"room_id", roomId},
                                  {"session_id", sessionId},
                                  {"session_key", session.outboundGroupSession->sessionKey()}};
  AllowedAtIndex allowed;
  // A fresh session stands at index 0, so these devices may later be given the key from its first
  // message on.
  const auto index = static_cast<std::int64_t>(session.outboundGroupSession->messageIndex());
  for (const auto& device : devices) {
    const auto curve = device.curve25519Key();
    if (!device.deviceId() || device.keys.empty() || !curve || !device.ed25519Key() || !device.selfSigned()) {
      Logs::instance().e("Skipping invalid device");
      continue;
    }
    allowed[device.userId][*curve] = index;
  }
  InboundOptions own;
  own.allowedAtIndex = std::move(allowed);
  if (const auto ed25519 = olm_.fingerprintKey()) own.senderClaimedKeys.emplace("ed25519", *ed25519);
  // Stored before the key goes out. Without this inbound half we could not read our own messages,
  // and the next check would drop the outbound session.
  co_await setInboundGroupSession(roomId, sessionId, olm_.identityKey().value_or(""), content, std::move(own));
  try {
    co_await delivery_->sendToDevicesEncrypted(std::move(devices), "m.room_key", content);
    // Reached only if sending did not throw, so a session whose key could not be shared never
    // becomes the room's session.
    co_await storeOutboundGroupSession(roomId, std::move(session));
  } catch (const tandrel::async::CancelledException&) {
    throw;
  } catch (...) {
    Logs::instance().e("[LibOlm] Unable to send the session key to the participating devices",
                       describe(std::current_exception()));
    // Unlike a failed share to new devices, this reaches the caller, because there is no session
    // left to encrypt with.
    throw;
  }
}

Future<KeyManager::GroupMessage> KeyManager::encryptGroupMessage(std::string roomId, std::string plaintext) {
  // Held until this coroutine ends, so two messages of one room cannot encrypt from the same
  // index. The steps below do not take the turn; if they did, they would wait for this one
  // forever.
  const auto turn = co_await takeTurn(roomId);
  co_await loadOutboundGroupSession(roomId);
  co_await clearOrUseOutboundGroupSession(roomId, false, true);
  // Looked up only now, since the check above may have wiped the session or replaced it with an
  // updated copy.
  const auto* current = getOutboundGroupSession(roomId);
  if (!current || !current->isValid()) {
    co_await createOutboundGroupSession(roomId);
    current = getOutboundGroupSession(roomId);
  }
  if (!current || !current->isValid()) throw std::runtime_error("Unable to create new outbound group session");
  // On a copy: the held session moves on only once the store has the
  // advanced index, so no index is ever used twice.
  auto next = current->copy(olm_.pickleKey());
  // Braced initialisers run from left to right, so the id is read before encrypt moves the ratchet
  // on.
  GroupMessage message{next.outboundGroupSession->id(), next.outboundGroupSession->encrypt(plaintext)};
  // If this throws, the ciphertext is dropped with the exception and never leaves, so the held
  // session's index remains unused.
  co_await storeOutboundGroupSession(roomId, std::move(next));
  co_return message;
}

// Runs the same rotation and device checks as encryptGroupMessage, but leaves sharing a kept
// session with new devices to the next message. If none is left, it creates one and shares its
// key.
Future<void> KeyManager::prepareOutboundGroupSession(std::string roomId) {
  const auto turn = co_await takeTurn(roomId);
  co_await loadOutboundGroupSession(roomId);
  co_await clearOrUseOutboundGroupSession(roomId, false, false);
  if (!getOutboundGroupSession(roomId)) co_await createOutboundGroupSession(roomId);
}

// Waits for its turn, so an encryption in progress finishes with its session first. The next
// message then creates a new one.
Future<void> KeyManager::discardOutboundGroupSession(std::string roomId) {
  const auto turn = co_await takeTurn(roomId);
  co_await loadOutboundGroupSession(roomId);
  co_await wipeOutboundGroupSession(roomId);
}

}  // namespace matrix::encryption
