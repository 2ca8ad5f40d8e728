#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/src/utils/uri.hpp"

namespace matrix {

// The answer of a request for a validation token.
struct RequestTokenResponse {
  std::string sid;
  std::optional<Uri> submitUrl;

  // TypeError without a text "sid"; UriFormatException for a "submit_url"
  // that is no URI.
  static RequestTokenResponse fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;

  bool operator==(const RequestTokenResponse&) const = default;
};

}  // namespace matrix
