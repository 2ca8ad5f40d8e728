#include "matrix/api/generated/model/open_id_credentials.hpp"

#include "matrix/api/generated/model/record_reads.hpp"

namespace matrix {

OpenIdCredentials OpenIdCredentials::fromJson(const nlohmann::json& json) {
  namespace reads = record_reads;
  constexpr std::string_view record = "OpenIdCredentials";
  reads::object(json, record);
  return {reads::requiredString(json, record, "access_token"),
          reads::requiredInteger(json, record, "expires_in"),
          reads::requiredString(json, record, "matrix_server_name"),
          reads::requiredString(json, record, "token_type")};
}

nlohmann::ordered_json OpenIdCredentials::toJson() const {
  return {{"access_token", accessToken},
          {"expires_in", expiresIn},
          {"matrix_server_name", matrixServerName},
          {"token_type", tokenType}};
}

}  // namespace matrix
