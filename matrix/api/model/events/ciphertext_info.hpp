#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace matrix {

// One Olm ciphertext for one recipient device.
struct CiphertextInfo {
  std::string body;
  std::int64_t type = 0;  // the Olm message type

  // Throws TypeError unless "body" is text and "type" an integer.
  static CiphertextInfo fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;
};

}  // namespace matrix
