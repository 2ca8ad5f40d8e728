#pragma once

#include <cstdint>
#include <string>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// One Olm ciphertext for one recipient device.
struct CiphertextInfo {
  std::string body;
  std::int64_t type = 0;  // the Olm message type

  static constexpr auto fields =
      record::fields("CiphertextInfo", record::required("body", &CiphertextInfo::body),
                     record::required("type", &CiphertextInfo::type));

  bool operator==(const CiphertextInfo&) const = default;
};

}  // namespace matrix
