#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace matrix {

// How a secret-storage key is derived from a passphrase.
struct PassphraseInfo {
  std::optional<std::string> algorithm;
  std::optional<std::string> salt;
  std::optional<std::int64_t> iterations;
  std::optional<std::int64_t> bits;

  // Missing algorithm, salt or iterations are logged and stay absent.
  static PassphraseInfo fromJson(const nlohmann::json& json);
  // Algorithm, salt and iterations always (null when absent), bits when set.
  nlohmann::json toJson() const;
};

}  // namespace matrix
