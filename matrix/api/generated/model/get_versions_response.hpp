#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/utils/record.hpp"

namespace matrix {

// The Client-Server API versions and unstable features a server supports.
struct GetVersionsResponse {
  std::optional<std::map<std::string, bool>> unstableFeatures{};
  std::vector<std::string> versions{};

  static constexpr auto fields = record::fields(
      "GetVersionsResponse",
      record::optional("unstable_features", &GetVersionsResponse::unstableFeatures),
      record::required("versions", &GetVersionsResponse::versions));

  bool operator==(const GetVersionsResponse&) const = default;
};

}  // namespace matrix
