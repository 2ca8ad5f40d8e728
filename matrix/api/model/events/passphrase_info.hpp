#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// How a secret-storage key is derived from a passphrase. Algorithm, salt and
// iterations that are missing or of the wrong kind are logged, stay absent
// and are written as null.
struct PassphraseInfo {
  std::optional<std::string> algorithm;
  std::optional<std::string> salt;
  std::optional<std::int64_t> iterations;
  std::optional<std::int64_t> bits;

  static constexpr auto fields = record::fields(
      "PassphraseInfo",
      record::orNull(record::expected("algorithm", &PassphraseInfo::algorithm)),
      record::orNull(record::expected("salt", &PassphraseInfo::salt)),
      record::orNull(record::expected("iterations", &PassphraseInfo::iterations)),
      record::lenient("bits", &PassphraseInfo::bits));

  bool operator==(const PassphraseInfo&) const = default;
};

}  // namespace matrix
