#pragma once

#include <string>
#include <vector>

#include "matrix/api/generated/model/room_keys.hpp"
#include "matrix/encryption/inbound_group_session.hpp"
#include "matrix/encryption/olm/pk.hpp"
#include "matrix/src/database/encryption_rows.hpp"

namespace matrix::encryption {

// A stored session waiting for the backup, with the verified state of its
// sender's device, read on the main loop (the worker has no client).
struct DbInboundGroupSessionBundle {
  StoredInboundGroupSession dbSession;
  bool verified = false;
};

// What the payload builder takes to its worker: nothing that lives on the
// main loop.
struct GenerateUploadKeysArgs {
  // The backup's Curve25519 public key, unpadded base64.
  std::string pubkey;
  std::vector<DbInboundGroupSessionBundle> dbSessions;
  // What the sessions are pickled under: the account's pickle key, and the
  // user id for older pickles.
  PickleKeyBytes pickleKey{};
  std::string legacyKeyText;
};

// The plaintext of a backed-up session: the room key as exported at its
// first known index, keys in the order the backup writes them.
std::string backupSessionPlaintext(const SessionKey& session);
KeyBackupData backupSessionRecord(const SessionKey& session, bool verified, olm::PkEncryption& encryption);

// The payload of one upload; a session whose pickle cannot be read is left
// out. Pure computation, for a worker.
RoomKeys generateUploadKeysImplementation(const GenerateUploadKeysArgs& args);

}  // namespace matrix::encryption
