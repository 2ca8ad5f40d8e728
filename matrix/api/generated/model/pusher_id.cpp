#include "matrix/api/generated/model/pusher_id.hpp"

#include <nlohmann/json.hpp>

#include "matrix/api/utils/type_error.hpp"

namespace matrix {
namespace {

std::string requiredText(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) throw TypeError("PusherId: expected a JSON object");
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) {
    throw TypeError(std::string("PusherId: \"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

}  // namespace

PusherId PusherId::fromJson(const nlohmann::json& json) {
  return {requiredText(json, "app_id"), requiredText(json, "pushkey")};
}

nlohmann::ordered_json PusherId::toJson() const {
  return {{"app_id", appId}, {"pushkey", pushkey}};
}

}  // namespace matrix
