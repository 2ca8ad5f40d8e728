/*
 * Converts the answer between JSON and the record, keeping "submit_url" as a parsed Uri rather
 * than as text.
 */
#include "matrix/api/generated/model/request_token_response.hpp"

#include "matrix/api/utils/json_read.hpp"

namespace matrix {

RequestTokenResponse RequestTokenResponse::fromJson(const nlohmann::json& json) {
  constexpr std::string_view record = "RequestTokenResponse";
  const RecordReader read(json, record);
  // sid is read first, so its failure comes before that of a bad "submit_url".
  RequestTokenResponse result{read.required<std::string>("sid"), std::nullopt};
  if (auto url = read.optional<std::string>("submit_url"))
    result.submitUrl = Uri::parse(*url);
  return result;
}

nlohmann::ordered_json RequestTokenResponse::toJson() const {
  nlohmann::ordered_json result = {{"sid", sid}};
  if (submitUrl) result["submit_url"] = submitUrl->toString();
  return result;
}

}  // namespace matrix
