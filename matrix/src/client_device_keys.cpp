// Device-key tracking: who is tracked, when their keys are fetched, how an
// answer is checked against the keys seen before, and the lookups the
// encryption and the rooms ask of the client.

#include <algorithm>
#include <chrono>

#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/encryption.hpp"
#include "matrix/src/client.hpp"
#include "matrix/src/database/encryption_storage.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/run_benchmarked.hpp"

namespace matrix {

using tandrel::async::Future;

namespace {

// A server named in an answer's failures is left out until more than this time has passed, so its
// users are not asked for on every update.
constexpr std::chrono::minutes kKeyQueryBackoff{5};
// Sent along with the query in milliseconds, so 10 seconds; userOwnsEncryptionKeys sends its query
// without one.
constexpr std::int64_t kKeyQueryTimeoutMs = 10'000;

using Write = std::function<Future<void>()>;

}  // namespace

// The pointer leads into userDeviceKeys and dies when the entry is erased, which
// deviceListsChanged and updateUserDeviceKeysIn do, so don't keep it across a co_await. Null means
// no list is held, which is not the same as a list without devices.
const DeviceKeysList* Client::deviceKeysListOf(const std::string& userId) const {
  const auto found = userDeviceKeys.find(userId);
  return found == userDeviceKeys.end() ? nullptr : &found->second;
}

// Writes to storage only. The list in userDeviceKeys is replaced by the commit hook of
// editDeviceKeysList, which calls this inside its transaction.
Future<void> Client::storeDeviceKeysList(const DeviceKeysList& list) {
  return encryptionStorage_->storeDeviceKeysList(list.userId, list.toJson());
}

// The edit is applied to a staged copy, and userDeviceKeys takes that copy only after the commit,
// so readers don't see keys that were never stored. A second edit of the same user in one
// transaction finds the staged copy and builds on the first.
Future<void> Client::editDeviceKeysList(std::string userId, std::function<void(DeviceKeysList&)> edit) {
  auto edited = database_->transaction([this, userId, edit]() -> Future<void> {
    // Has to be read before the emplace below: an empty staging map marks the first edit of the
    // transaction, the one that registers the commit hook.
    const bool first = stagedDeviceKeys_.empty();
    auto staged = stagedDeviceKeys_.find(userId);
    if (staged == stagedDeviceKeys_.end()) {
      const auto held = userDeviceKeys.find(userId);
      staged = stagedDeviceKeys_
                   .emplace(userId, held == userDeviceKeys.end() ? DeviceKeysList(userId, *this) : held->second)
                   .first;
    }
    edit(staged->second);
    co_await storeDeviceKeysList(staged->second);
    if (!first) co_return;
    // One hook for the transaction: every list it wrote is held at once.
    database_->afterCommit(
        [this]() noexcept {
          // The exchange leaves the staging map empty, so the next transaction again sees its
          // first edit as the first.
          for (auto& [id, list] : std::exchange(stagedDeviceKeys_, {})) {
            userDeviceKeys.insert_or_assign(id, std::move(list));
          }
        },
        [this]() noexcept { stagedDeviceKeys_.clear(); });
  });
  co_await edited;
}

// Users who left are dropped from the tracked set and from memory; should one be tracked again,
// updateUserDeviceKeysIn begins with a new list.
void Client::deviceListsChanged(const std::vector<std::string>& changedWithoutList,
                                const std::vector<std::string>& left) {
  for (const auto& userId : changedWithoutList) trackUser(userId);
  for (const auto& userId : left) {
    // The set may still be unset, as it is computed on the first key update.
    if (trackedUsers_) trackedUsers_->erase(userId);
    userDeviceKeys.erase(userId);
  }
}

// Collects joined and invited members of the encrypted rooms this user has joined. A room whose
// members can't be fetched is logged and skipped, so the result may be incomplete but the other
// rooms still count.
Future<std::set<std::string>> Client::_getUserIdsInEncryptedRooms() {
  std::set<std::string> userIds;
  // A copy: the list may change while members are fetched.
  const auto known = rooms;
  for (const auto& room : known) {
    if (!room->encrypted() || room->membership != Membership::join) continue;
    std::exception_ptr failure;
    try {
      for (const auto& user : co_await room->requestParticipants({Membership::join, Membership::invite}, true)) {
        userIds.insert(user.id());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation has to end the whole loop; treated like other failures, it would only move on
    // to the next room.
    if (failure && tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
    if (failure) Logs::instance().e("[E2EE] Failed to fetch participants", describeException(failure));
  }
  co_return userIds;
}

// Failures are logged and not passed on, so a completed future does not prove that the keys are
// fresh. Only cancellation reaches the caller.
Future<void> Client::updateUserDeviceKeys(std::set<std::string> additionalUsers) {
  return scope_.run([this, additionalUsers = std::move(additionalUsers)]() -> Future<void> {
    std::exception_ptr failure;
    try {
      co_await updateUserDeviceKeysIn(additionalUsers);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    if (tandrel::async::detail::isCancellation(failure)) std::rethrow_exception(failure);
    Logs::instance().e("[LibOlm] Unable to update user device keys", describeException(failure));
  });
}

// Settles who is tracked, asks for the outdated lists, checks the answer against the held keys and
// stores the result in one transaction. The login is tested again after each wait before the
// transaction, because a logout may happen meanwhile.
Future<void> Client::updateUserDeviceKeysIn(std::set<std::string> additionalUsers) {
  if (!isLogged()) co_return;
  if (!trackedUsers_) {
    auto computed = co_await _getUserIdsInEncryptedRooms();
    // Users tracked meanwhile (by an answer) stay tracked.
    if (trackedUsers_) computed.insert(trackedUsers_->begin(), trackedUsers_->end());
    trackedUsers_ = std::move(computed);
  }
  if (!isLogged()) {
    // The set belongs to the session that just ended; cleared, it is computed anew for the next
    // one.
    trackedUsers_.reset();
    co_return;
  }
  // The own user is tracked even without any encrypted room; isUnknownSession depends on that
  // list.
  if (userID) trackedUsers_->insert(*userID);
  trackedUsers_->insert(additionalUsers.begin(), additionalUsers.end());
  const auto tracked = *trackedUsers_;
  std::erase_if(userDeviceKeys, [&](const auto& entry) { return !tracked.count(entry.first); });

  std::map<std::string, std::vector<std::string>> query;
  // The index alone inserts the user with an empty device list, which asks for all devices. These
  // users are asked for even if their list is current or their server failed a moment ago.
  for (const auto& userId : additionalUsers) query[userId];
  const auto now = tandrel::async::Clock::current()->now();
  for (const auto& userId : tracked) {
    auto list = userDeviceKeys.find(userId);
    if (list == userDeviceKeys.end()) list = userDeviceKeys.emplace(userId, DeviceKeysList(userId, *this)).first;
    if (!list->second.outdated) continue;
    const auto server = MatrixIdExtension::domain(userId).value_or("");
    const auto failed = keyQueryFailures_.find(server);
    // With a failure at 12:00:00 the server is still skipped at 12:05:00 exactly, since the
    // comparison is strict, and asked again just after. The list stays outdated meanwhile, so
    // nothing is lost by skipping.
    if (failed != keyQueryFailures_.end() && !(now - kKeyQueryBackoff > failed->second)) continue;
    query[userId];
  }
  if (query.empty()) co_return;
  if (!isLogged()) co_return;
  // The request is awaited before the transaction opens, so the database is not held while the
  // network answers.
  auto request = queryKeys(query, kKeyQueryTimeoutMs);
  const auto response = co_await request;
  if (!isLogged()) co_return;

  // Shared, so that the transaction's lambda keeps the answer alive and can be copied without
  // copying it.
  auto answer = std::make_shared<QueryKeysResponse>(response);
  auto processed = database_->transaction([this, answer]() -> Future<void> {
    // Writes are only collected while the answer is checked and run at the end, so an exception
    // during the checks leaves nothing written.
    std::vector<Write> writes;
    std::vector<std::string> updated;
    const auto noteUpdated = [&](const std::string& userId) {
      if (std::find(updated.begin(), updated.end(), userId) == updated.end()) updated.push_back(userId);
    };
    // Staged lists come first: edits made earlier in the same transaction are not in
    // userDeviceKeys until the commit.
    const auto current = [&](const std::string& userId) -> DeviceKeysList {
      if (const auto staged = stagedDeviceKeys_.find(userId); staged != stagedDeviceKeys_.end()) return staged->second;
      if (const auto held = userDeviceKeys.find(userId); held != userDeviceKeys.end()) return held->second;
      return DeviceKeysList(userId, *this);
    };
    // One working copy per user, shared by the device section and the three cross-signing
    // sections, so that each builds on what the former left. Map nodes don't move, so references
    // from listOf stay valid while users are added.
    std::map<std::string, DeviceKeysList> next;
    const auto listOf = [&](const std::string& userId) -> DeviceKeysList& {
      auto found = next.find(userId);
      if (found == next.end()) found = next.emplace(userId, current(userId)).first;
      return found->second;
    };
    auto& storage = *encryptionStorage_;
    const auto ownFingerprint = fingerprintKey();

    if (answer->deviceKeys) {
      for (const auto& [userId, devices] : *answer->deviceKeys) {
        auto& list = listOf(userId);
        // The devices are rebuilt from the answer, so one the server no longer lists drops out;
        // the old ones are kept aside for comparison.
        const auto old = std::move(list.deviceKeys);
        list.deviceKeys.clear();
        for (const auto& [deviceId, raw] : devices) {
          const auto known = old.find(deviceId);
          std::optional<DeviceKeys> entry;
          try {
            entry = DeviceKeys::fromMatrixDeviceKeys(
                raw, *this, known == old.end() ? std::nullopt : std::optional(known->second.lastActive));
          } catch (const std::exception& e) {
            Logs::instance().w("Invalid device " + userId + ":" + deviceId, e.what());
            continue;
          }
          // A device listed under another user, or another device id, would
          // lend its keys to a device it is not.
          if (!entry->isValid() || entry->deviceId() != deviceId || entry->userId != userId) {
            Logs::instance().w("Invalid device " + entry->userId + ":" + entry->deviceId().value_or(""));
            continue;
          }
          // Both dereferences rely on the isValid() check above.
          const auto curve25519 = *entry->curve25519Key();
          const auto ed25519 = *entry->ed25519Key();
          // A device new to the list may still have been seen before. Its id must come back with
          // the same key pair, and each key must come back with the same device id. A device ABC
          // that was removed may return with its old keys, but is refused with new ones.
          if (known == old.end()) {
            const auto seenKeys = co_await storage.deviceIdSeen(userId, deviceId);
            // The seen record is the Curve25519 key followed by the Ed25519 key; the write below
            // must join them in the same order or returning devices would be refused.
            if (seenKeys && *seenKeys != curve25519 + ed25519) {
              Logs::instance().w("Already seen Device ID has been added again. This might be an attack!");
              continue;
            }
            const auto seenEd25519 = co_await storage.publicKeySeen(ed25519);
            if (seenEd25519 && *seenEd25519 != deviceId) {
              Logs::instance().w("Already seen ED25519 has been added again. This might be an attack!");
              continue;
            }
            const auto seenCurve25519 = co_await storage.publicKeySeen(curve25519);
            if (seenCurve25519 && *seenCurve25519 != deviceId) {
              Logs::instance().w("Already seen Curve25519 has been added again. This might be an attack!");
              continue;
            }
            // Ids and keys are captured by value because the write runs after this loop has ended.
            writes.push_back([&storage, userId, deviceId, keys = curve25519 + ed25519] {
              return storage.addSeenDeviceId(userId, deviceId, keys);
            });
            writes.push_back([&storage, ed25519, deviceId] { return storage.addSeenPublicKey(ed25519, deviceId); });
            writes.push_back(
                [&storage, curve25519, deviceId] { return storage.addSeenPublicKey(curve25519, deviceId); });
          } else if (known->second.ed25519Key() != ed25519 || known->second.curve25519Key() != curve25519) {
            // Keys of a known device never change: the old ones stay.
            list.deviceKeys.insert_or_assign(deviceId, known->second);
            continue;
          }
          if (known != old.end()) {
            // Verification and blocking are local decisions the server's answer doesn't carry;
            // without this copy each refresh would forget them. A device whose held entry is not
            // self-signed becomes blocked here.
            entry->directlyVerified = known->second.directlyVerified.value_or(false);
            entry->blockedFlag = known->second.blockedFlag.value_or(false) || !known->second.selfSigned();
            entry->signatureCache = known->second.signatureCache;
          }
          // The ids alone don't suffice, as they come with the answer: the key must also equal the
          // fingerprint of this client's own encryption.
          if (userId == userID && deviceId == deviceID && ed25519 == ownFingerprint) entry->directlyVerified = true;
          list.deviceKeys.insert_or_assign(deviceId, std::move(*entry));
        }
        // Whatever is missing from the rebuilt list, whether gone from the answer or refused
        // above, also loses its last-sent-message record.
        for (const auto& [deviceId, device] : old) {
          if (list.deviceKeys.count(deviceId)) continue;
          writes.push_back([&storage, userId, deviceId] {
            return storage.removeLastSentMessageUserDeviceKey(userId, deviceId);
          });
        }
        // Only users present in the answer are marked current. One who was asked for but is absent
        // stays outdated and is asked for again.
        list.outdated = false;
        noteUpdated(userId);
      }
    }

    // Replaces the keys of one usage per user and leaves the other usages alone: the "master" call
    // keeps a user's self-signing and user-signing keys. An absent section, or a user absent from
    // it, changes nothing.
    const auto crossSigning = [&](const std::optional<std::map<std::string, MatrixCrossSigningKey>>& keys,
                                  const std::string& usage) {
      if (!keys) return;
      for (const auto& [userId, raw] : *keys) {
        auto& list = listOf(userId);
        const auto old = std::move(list.crossSigningKeys);
        list.crossSigningKeys.clear();
        for (const auto& [id, key] : old) {
          if (!key.hasUsage(usage)) list.crossSigningKeys.insert_or_assign(id, key);
        }
        list.outdated = false;
        noteUpdated(userId);
        auto key = CrossSigningKey::fromMatrixCrossSigningKey(raw, *this);
        if (!key.isValid()) continue;
        // A key is only what its section says, of the user it is listed under.
        if (!key.hasUsage(usage) || key.userId != userId) {
          Logs::instance().w("Invalid cross-signing key of " + userId + " under " + usage);
          continue;
        }
        const auto& publicKey = *key.publicKey();
        const auto known = old.find(publicKey);
        // The same public key id with a different Ed25519 key is not accepted; the held entry
        // stays, as with devices.
        if (known != old.end() && known->second.ed25519Key() != key.ed25519Key()) {
          list.crossSigningKeys.insert_or_assign(publicKey, known->second);
          continue;
        }
        // Trust carries over only under the same public key. A replaced master key finds no old
        // entry here and does not inherit the verification of the one before.
        if (known != old.end()) {
          key.directlyVerified = known->second.directlyVerified.value_or(false);
          if (known->second.since) key.since = known->second.since;
          key.blockedFlag = known->second.blockedFlag.value_or(false);
          key.signatureCache = known->second.signatureCache;
        }
        list.crossSigningKeys.insert_or_assign(publicKey, std::move(key));
      }
    };
    crossSigning(answer->masterKeys, "master");
    crossSigning(answer->selfSigningKeys, "self_signing");
    crossSigning(answer->userSigningKeys, "user_signing");

    // One write per user, however many sections touched the list, and after the seen-key records
    // in the queue.
    for (const auto& userId : updated) {
      writes.push_back([this, &next, userId]() -> Future<void> {
        // Goes through editDeviceKeysList, so the list is staged and reaches memory with the
        // commit. The reference to next holds because all writes are awaited before this lambda
        // ends.
        co_await editDeviceKeysList(userId, [&next, userId](DeviceKeysList& list) { list = next.at(userId); });
      });
    }
    if (writes.empty()) co_return;
    Logs::instance().i("Updating user device keys in database... (" + std::to_string(writes.size()) +
                       " operations)");
    co_await runBenchmarked("Updating user device keys in database...", [&writes]() -> Future<void> {
      for (auto& write : writes) co_await write();
    });
  });
  co_await processed;
  // Reached only if the transaction succeeded. The time is taken now, not when the query was sent,
  // so the backoff counts from after the answer.
  if (response.failures) {
    const auto failedAt = tandrel::async::Clock::current()->now();
    for (const auto& [server, failure] : *response.failures) keyQueryFailures_.insert_or_assign(server, failedAt);
  }
}

// Scans all held lists and returns the first match, or null. The pointer has the same limits as
// that of deviceKeysListOf.
const DeviceKeys* Client::getUserDeviceKeysByCurve25519Key(const std::string& curve25519Key) const {
  for (const auto& [userId, list] : userDeviceKeys) {
    for (const auto& [deviceId, device] : list.deviceKeys) {
      if (device.curve25519Key() == curve25519Key) return &device;
    }
  }
  return nullptr;
}

// A held list with at least one device settles it; a missing or empty one leads to a query, whose
// answer is not stored. Errors of that query reach the caller, unlike in updateUserDeviceKeys.
Future<bool> Client::userOwnsEncryptionKeys(std::string userId) {
  if (userId == userID) co_return encryptionEnabled();
  if (const auto* list = deviceKeysListOf(userId); list && !list->deviceKeys.empty()) co_return true;
  auto request = queryKeys({{userId, {}}});
  const auto response = co_await request;
  if (!response.deviceKeys) co_return false;
  const auto found = response.deviceKeys->find(userId);
  co_return found != response.deviceKeys->end() && !found->second.empty();
}

// Empty without encryption or without a key, as in fingerprintKey, so callers must not take the
// result for a key unchecked.
std::string Client::identityKey() const {
  return encryption_ ? encryption_->identityKey().value_or("") : "";
}

std::string Client::fingerprintKey() const {
  return encryption_ ? encryption_->fingerprintKey().value_or("") : "";
}

// Whatever is missing, be it the login, the own list or the own device in it, counts as unknown;
// only a valid signature chain gives false.
bool Client::isUnknownSession() const {
  if (!userID || !deviceID) return true;
  const auto* own = deviceKeysListOf(*userID);
  if (!own) return true;
  const auto device = own->deviceKeys.find(*deviceID);
  return device == own->deviceKeys.end() || !device->second.hasValidSignatureChain(false);
}

}  // namespace matrix
