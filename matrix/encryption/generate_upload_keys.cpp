/*
 * Turns stored inbound sessions into the payload of one key backup upload. Each row is unpickled
 * into a SessionKey, exported as JSON text, encrypted to the backup's public key and filed under
 * its room and session id. One encryption object serves the whole batch, and all input comes in
 * through the arguments.
 */
#include "matrix/encryption/generate_upload_keys.hpp"

#include <algorithm>

#include "matrix/encryption/olm_manager.hpp"

namespace matrix::encryption {

std::string backupSessionPlaintext(const SessionKey& session) {
  // The ordered type keeps the order of insertion, where plain nlohmann::json would sort the keys.
  nlohmann::ordered_json plaintext;
  plaintext["algorithm"] = kMegolmAlgorithm;
  plaintext["forwarding_curve25519_key_chain"] = session.forwardingCurve25519KeyChain();
  plaintext["sender_key"] = session.senderKey;
  plaintext["sender_claimed_keys"] = session.senderClaimedKeys;
  plaintext["session_key"] = session.inboundGroupSession->exportAtFirstKnownIndex();
  return plaintext.dump();
}

KeyBackupData backupSessionRecord(const SessionKey& session, bool verified, olm::PkEncryption& encryption) {
  auto plaintext = backupSessionPlaintext(session);
  const auto message = encryption.encrypt(plaintext);
  // The text holds the exported room key, so it is overwritten once the encrypted message exists.
  std::fill(plaintext.begin(), plaintext.end(), '\0');
  KeyBackupData record;
  record.firstMessageIndex = session.firstKnownIndex();
  record.forwardedCount = static_cast<std::int64_t>(session.forwardingCurve25519KeyChain().size());
  record.isVerified = verified;
  record.sessionData = {{"ephemeral", message.ephemeralKey}, {"ciphertext", message.ciphertext}, {"mac", message.mac}};
  return record;
}

RoomKeys generateUploadKeysImplementation(const GenerateUploadKeysArgs& args) {
  olm::PkEncryption encryption(args.pubkey);
  RoomKeys payload;
  for (const auto& bundle : args.dbSessions) {
    const auto session = SessionKey::fromDb(bundle.dbSession, args.pickleKey, args.legacyKeyText);
    // Needed before the record is built, because backupSessionPlaintext uses the library session
    // without a null check.
    if (!session.isValid()) continue;
    payload.rooms[session.roomId].sessions[session.sessionId] =
        backupSessionRecord(session, bundle.verified, encryption);
  }
  return payload;
}

}  // namespace matrix::encryption
