#pragma once

// The account's dehydrated device (MSC3814): an extra device whose Olm
// account the server keeps, pickled under a key that only secret storage
// knows, so that others can send it room keys while no real device of the
// account is online. Once secret storage is unlocked, the room keys it
// collected are stored with the account's and backed up, and it is
// replaced by a fresh one: a dehydrated device is used once.
//
// Its account lives in a temporary encryption on a store of its own, so
// its one-time keys and Olm sessions never reach the account's tables; the
// account's store gains only the room keys, in one transaction.

#include <memory>
#include <string>

#include "matrix/src/utils/async/future.hpp"

namespace matrix::encryption {

class Encryption;
class OpenSSSS;

// The secret that holds the dehydration key: the base64 text (padded) of
// 128 random bytes.
inline constexpr const char* kDehydratedDeviceSecret = "org.matrix.msc3814";
inline constexpr const char* kDehydratedDeviceAlgorithm = "com.corvane.dehydrated_device.raw_olm_account.v2";
// Recognised only to be replaced.
inline constexpr const char* kOldDehydratedDeviceAlgorithm = "com.corvane.dehydrated_device.raw_olm_account";
inline constexpr std::size_t kDehydrationKeyBytes = 128;

// Rehydrates the stored device (or replaces one that cannot be trusted or
// read), or makes the first. Nothing without an Olm account or with
// cross-signing off; a server that answers 400 has no dehydrated devices.
// Never fails: an error ends it with a warning.
tandrel::async::Future<void> dehydratedDeviceSetup(std::shared_ptr<Encryption> encryption, OpenSSSS& key);

// Makes and stores a new dehydrated device (and, when secret storage holds
// none, a new dehydration key), then signs it with the self-signing key.
tandrel::async::Future<void> uploadNewDehydratedDevice(std::shared_ptr<Encryption> encryption, OpenSSSS& key);

// "COR" and 10 letters or digits.
std::string newDehydratedDeviceId();

}  // namespace matrix::encryption
