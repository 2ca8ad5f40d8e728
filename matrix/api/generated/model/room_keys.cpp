/*
 * Maps the backup algorithm to and from its wire text through one constexpr table.
 */
#include "matrix/api/generated/model/room_keys.hpp"

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {
namespace {

// The third string is the name for toString, given separately because the wire text is not the
// member's name.
constexpr auto kAlgorithm = wireEnum<BackupAlgorithm>(
    "BackupAlgorithm",
    {{BackupAlgorithm::mMegolmBackupV1Curve25519AesSha2, "m.megolm_backup.v1.curve25519-aes-sha2",
      "mMegolmBackupV1Curve25519AesSha2"}});

}  // namespace

std::string_view wire(BackupAlgorithm algorithm) { return kAlgorithm.wire(algorithm); }

std::string toString(BackupAlgorithm algorithm) { return kAlgorithm.toString(algorithm); }

template <>
std::optional<BackupAlgorithm> fromWire<BackupAlgorithm>(std::string_view text) {
  return kAlgorithm.fromWire(text);
}

}  // namespace matrix
