#pragma once

#include <optional>
#include <string>

#include "matrix/api/utils/record.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

// The answer of a request for a validation token. UriFormatException for a
// "submit_url" that is no URI.
struct RequestTokenResponse {
  std::string sid;
  std::optional<Uri> submitUrl;

  static constexpr auto fields = record::fields(
      "RequestTokenResponse", record::required("sid", &RequestTokenResponse::sid),
      record::optional("submit_url", &RequestTokenResponse::submitUrl));

  bool operator==(const RequestTokenResponse&) const = default;
};

}  // namespace matrix
