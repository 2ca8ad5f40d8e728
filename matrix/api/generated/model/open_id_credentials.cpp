/*
 * Converts OpenID credentials to and from JSON, with all four keys required on reading and written
 * every time.
 */
#include "matrix/api/generated/model/open_id_credentials.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

OpenIdCredentials OpenIdCredentials::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "OpenIdCredentials";
  const RecordReader read(json, record);
  // The values are positional and must follow the member order; swapping two of the texts would
  // still compile but fill the wrong members.
  return {read.required<std::string>("access_token"),
          read.required<std::int64_t>("expires_in"),
          read.required<std::string>("matrix_server_name"),
          read.required<std::string>("token_type")};
}

nlohmann::ordered_json OpenIdCredentials::toJson() const {
  return {{"access_token", accessToken},
          {"expires_in", expiresIn},
          {"matrix_server_name", matrixServerName},
          {"token_type", tokenType}};
}

}  // namespace matrix
