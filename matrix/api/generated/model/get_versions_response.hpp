#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace matrix {

// The Client-Server API versions and unstable features a server supports.
struct GetVersionsResponse {
  std::optional<std::map<std::string, bool>> unstableFeatures{};  // "unstable_features"
  std::vector<std::string> versions{};                            // "versions"

  // TypeError when "versions" is missing or a value is of the wrong kind.
  static GetVersionsResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const GetVersionsResponse&) const = default;
};

}  // namespace matrix
