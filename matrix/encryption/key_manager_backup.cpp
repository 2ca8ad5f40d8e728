// KeyManager: the online key backup. Every inbound session goes to the
// server encrypted to the backup's Curve25519 public key, and comes back
// from there on a device that holds the private key.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "matrix/api/utils/json_parse.hpp"
#include "matrix/api/utils/logs.hpp"
#include "matrix/encryption/generate_upload_keys.hpp"
#include "matrix/encryption/key_manager.hpp"
#include "matrix/encryption/ssss.hpp"
#include "matrix/src/database/matrix_sdk_database.hpp"
#include "matrix/src/utils/async/background.hpp"

namespace matrix::encryption {

using tandrel::async::CancelledException;
using tandrel::async::Clock;
using tandrel::async::Future;

namespace {

// The result is a view into `text` and is valid only while the caller's string lives. Every
// trailing '=' goes, so "AbC=" and "AbC" both give "AbC"; text made only of '=' gives an empty
// view.
std::string_view withoutPadding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

// A missing or non-text field throws rather than yielding an empty string. loadFromResponse
// catches that per session, so one malformed entry costs only itself.
std::string textOf(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throw std::invalid_argument(std::string("session_data has no text \"") + key + "\"");
  }
  return found->get<std::string>();
}

}  // namespace

bool KeyManager::enabled() const { return ssss_.isSecret(kBackupKeySecret); }

Future<bool> KeyManager::isCached() {
  // The account data has to be there before enabled() is asked; otherwise a configured backup
  // could look absent just after the start.
  co_await rooms_.accountDataLoaded();
  if (!enabled()) co_return false;
  co_await deviceKeys_.deviceKeysLoaded();
  co_return (co_await ssss_.getCached(kBackupKeySecret)).has_value();
}

Future<GetRoomKeysVersionCurrentResponse> KeyManager::getRoomKeysBackupInfo(bool useCache) {
  // The comparison is strict: an answer fetched at 12:00:00 serves until just before 12:05:00, and
  // at 12:05:00 exactly a new one is fetched.
  if (useCache && backupInfo_ && backupInfo_->fetched > Clock::current()->now() - kBackupInfoCacheTime) {
    co_return backupInfo_->info;
  }
  auto info = co_await transport_.getRoomKeysVersionCurrent();
  // Set only after the fetch succeeded, so a failure keeps the earlier entry and its time. A call
  // with `useCache` false also renews the entry for later cached calls.
  backupInfo_ = CachedBackupInfo{info, Clock::current()->now()};
  co_return info;
}

std::optional<olm::PkDecryption> KeyManager::backupDecryption(const GetRoomKeysVersionCurrentResponse& info,
                                                              const std::string& privateKey) const {
  // Any other algorithm counts as no usable backup, as does a version without a text public key:
  // callers get none rather than an exception.
  if (info.algorithm != BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2) return std::nullopt;
  const auto publicKey = info.authData.find("public_key");
  if (publicKey == info.authData.end() || !publicKey->is_string()) return std::nullopt;
  try {
    // Throws on text that is no valid private key; the catch below logs it and the result is none,
    // the same as for a key that does not match.
    auto decryption = olm::PkDecryption::fromPrivateKey(privateKey);
    // Only a backup whose key this device holds: anything encrypted to
    // another key would be readable by whoever made that version.
    if (withoutPadding(decryption.publicKey()) != withoutPadding(publicKey->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    return decryption;
  } catch (const std::exception& e) {
    Logs::instance().w("[Key Manager] The cached backup key is not a Curve25519 private key", e.what());
  }
  return std::nullopt;
}

Future<bool> KeyManager::isBackupKeyValid(std::string privateKey) {
  try {
    const auto info = co_await getRoomKeysBackupInfo(false);
    co_return backupDecryption(info, privateKey).has_value();
  } catch (const CancelledException&) {
    // A cancelled check has no answer, so it must not be reported as false like a failed fetch or
    // a mismatched key.
    throw;
  } catch (...) {
    co_return false;
  }
}

Future<void> KeyManager::loadSingleKey(std::string roomId, std::string sessionId) {
  const auto info = co_await getRoomKeysBackupInfo();
  auto session = co_await transport_.getRoomKeyBySessionId(roomId, sessionId, info.version);
  RoomKeys keys;
  // Wrapped as a payload of one room and one session, so that a single restore goes through the
  // same key check, decryption and import as a full one.
  keys.rooms[roomId].sessions.emplace(sessionId, std::move(session));
  co_await loadFromResponse(std::move(keys));
}

Future<void> KeyManager::loadAllKeys() {
  const auto info = co_await getRoomKeysBackupInfo();
  co_await loadFromResponse(co_await transport_.getRoomKeys(info.version));
}

Future<void> KeyManager::loadFromResponse(RoomKeys keys) {
  if (!co_await isCached()) co_return;
  const auto privateKey = co_await ssss_.getCached(kBackupKeySecret);
  // Asked again because the work may be suspended between isCached() and this read, and the key is
  // used below without a further check.
  if (!privateKey) co_return;
  const auto info = co_await getRoomKeysBackupInfo();
  auto decryption = backupDecryption(info, *privateKey);
  if (!decryption) co_return;

  for (const auto& [roomId, room] : keys.rooms) {
    for (const auto& [sessionId, data] : room.sessions) {
      nlohmann::json session;
      try {
        olm::PkMessage message{textOf(data.sessionData, "ciphertext"), textOf(data.sessionData, "mac"),
                               textOf(data.sessionData, "ephemeral")};
        auto plaintext = decryption->decrypt(message);
        session = parseJson(plaintext);
        std::fill(plaintext.begin(), plaintext.end(), '\0');
        if (!session.is_object()) throw std::invalid_argument("The session data is no JSON object");
      } catch (...) {
        Logs::instance().e("[Key Manager] Failed to decrypt a room key from the online key backup: " + sessionId,
                           describeException(std::current_exception()));
        // Skips just this session; the rest of the payload is still imported.
        continue;
      }
      const auto senderKey = session.find("sender_key");
      if (senderKey == session.end() || !senderKey->is_string()) continue;
      // Copied out first, because `session` is moved away in the same call that passes the sender
      // key.
      const auto sender = senderKey->get<std::string>();
      // The payload's keys name the session; the room key inside must agree
      // with the session id, which setInboundGroupSession checks.
      session["session_id"] = sessionId;
      session["room_id"] = roomId;
      InboundOptions options;
      options.forwarded = true;
      options.uploaded = true;
      if (const auto claimed = session.find("sender_claimed_keys"); claimed != session.end() && claimed->is_object()) {
        for (const auto& [algorithm, key] : claimed->items()) {
          // A claimed key that is not text is dropped, and the session is still imported with the
          // others.
          if (key.is_string()) options.senderClaimedKeys.emplace(algorithm, key.get<std::string>());
        }
      }
      // Outside the try above: a failure to store reaches the caller and ends the import, while
      // sessions handled before it are not undone here.
      co_await setInboundGroupSession(roomId, sessionId, sender, std::move(session), std::move(options));
    }
  }
}

// Searches the known devices of all users by Curve25519 key. The first match decides, and a key
// that belongs to no known device counts as unverified.
bool KeyManager::deviceVerified(const std::string& curve25519Key) const {
  for (const auto& [userId, list] : deviceKeys_.userDeviceKeys()) {
    for (const auto& [deviceId, device] : list.deviceKeys) {
      if (device.curve25519Key() == curve25519Key) return device.verified();
    }
  }
  return false;
}

Future<void> KeyManager::uploadInboundGroupSessions(bool skipIfInProgress) {
  if (transport_.userId().empty()) co_return;
  // Another caller may have started the next one when this one wakes.
  while (backupUpload_) {
    if (skipIfInProgress) co_return;
    // A copy, not a reference: runUpload resets `backupUpload_` when it ends, while this caller is
    // still waiting on the future.
    const auto running = backupUpload_->done;
    co_await running;
  }
  const auto id = ++backupUploads_;
  auto upload = runUpload(id).share();
  // Unless it is over already, the mark goes when it ends, whoever waits.
  if (!upload.isDone()) backupUpload_ = RunningUpload{id, upload};
  co_await upload;
}

Future<void> KeyManager::runUpload(std::uint64_t id) {
  std::exception_ptr failure;
  try {
    co_await uploadBatch();
  } catch (...) {
    // Kept until the mark is cleared, so that a failed or cancelled upload does not block the
    // following ones; then it is thrown on.
    failure = std::current_exception();
  }
  // The id keeps a run to its own mark: run 3 leaves the mark alone if it names run 4.
  if (backupUpload_ && backupUpload_->id == id) backupUpload_.reset();
  if (failure) std::rethrow_exception(failure);
}

Future<void> KeyManager::uploadBatch() {
  try {
    co_await deviceKeys_.deviceKeysLoaded();
    if (!co_await isCached()) co_return;
    const auto rows = co_await storage_.getInboundGroupSessionsToUpload();
    if (rows.empty()) co_return;
    const auto privateKey = co_await ssss_.getCached(kBackupKeySecret);
    if (!privateKey) co_return;
    // Afresh: a version made or deleted elsewhere must not get this batch.
    const auto info = co_await getRoomKeysBackupInfo(false);
    const auto decryption = backupDecryption(info, *privateKey);
    if (!decryption) co_return;

    GenerateUploadKeysArgs args;
    args.pubkey = decryption->publicKey();
    args.pickleKey = olm_.pickleKey();
    args.legacyKeyText = legacyKeyText();
    // Verification is looked up here, since the background work gets nothing but `args` and cannot
    // reach the device lists.
    for (const auto& row : rows) args.dbSessions.push_back({row, deviceVerified(row.senderKey)});
    RoomKeys payload;
    try {
      payload = co_await tandrel::async::runInBackground(
          [args = std::move(args)] { return generateUploadKeysImplementation(args); });
    } catch (...) {
      Logs::instance().e("[Key Manager] Error generating payload", describeException(std::current_exception()));
      // Goes on to the outer catch, which ends the upload before anything is sent or marked.
      throw;
    }
    Logs::instance().i("[Key Manager] Uploading " + std::to_string(rows.size()) + " room keys...");
    // If this throws, the marking below is never reached and the whole batch stays queued.
    co_await transport_.putRoomKeys(info.version, std::move(payload));

    // Only what the server took, and only while the store still holds that
    // copy: a better one stored meanwhile stays queued for the next upload.
    auto marked = database_->transaction([this, rows]() -> Future<void> {
      for (const auto& row : rows) {
        std::optional<StoredInboundGroupSession> stored;
        try {
          stored = co_await storage_.getInboundGroupSession(row.sessionId);
        } catch (const std::invalid_argument&) {
          // Unreadable: it can never go up, so it must not hold up the queue.
        }
        // If the row went up with pickle A and the store now holds B, it is left unmarked. A row
        // that is gone or unreadable has nothing to compare and is marked.
        if (stored && (stored->pickle != row.pickle || stored->content != row.content)) continue;
        co_await storage_.markInboundGroupSessionAsUploaded(row.sessionId);
      }
    });
    co_await marked;
  } catch (const CancelledException&) {
    // Cancellation passes through to runUpload and its waiters; other failures end in the log
    // below, so the caller sees a normal completion.
    throw;
  } catch (...) {
    Logs::instance().e("[Key Manager] Error uploading room keys", describeException(std::current_exception()));
  }
}

}  // namespace matrix::encryption
