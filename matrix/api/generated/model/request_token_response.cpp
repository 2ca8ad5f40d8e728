#include "matrix/api/generated/model/request_token_response.hpp"

#include "matrix/api/generated/model/record_reads.hpp"

namespace matrix {

RequestTokenResponse RequestTokenResponse::fromJson(const nlohmann::json& json) {
  namespace reads = record_reads;
  constexpr std::string_view record = "RequestTokenResponse";
  reads::object(json, record);
  RequestTokenResponse result{reads::requiredString(json, record, "sid"), std::nullopt};
  if (auto url = reads::optionalString(json, record, "submit_url"))
    result.submitUrl = Uri::parse(*url);
  return result;
}

nlohmann::ordered_json RequestTokenResponse::toJson() const {
  nlohmann::ordered_json result = {{"sid", sid}};
  if (submitUrl) result["submit_url"] = submitUrl->toString();
  return result;
}

}  // namespace matrix
