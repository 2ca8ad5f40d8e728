/*
 * Converts one ciphertext from and to JSON. Both keys are required and checked before they are
 * read, so a bad value ends in a TypeError that names the key; other keys are ignored.
 */
#include "matrix/api/model/events/ciphertext_info.hpp"

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_kind.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix {

CiphertextInfo CiphertextInfo::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw TypeError("CiphertextInfo: not an object");
  const auto body = json.find("body");
  if (body == json.end() || !body->is_string()) {
    throw TypeError("CiphertextInfo: \"body\" is not a String");
  }
  const auto type = json.find("type");
  // Checked first because get would turn a 1.5 into 1 without complaint.
  if (type == json.end() || !JsonKind<std::int64_t, nlohmann::json>::matches(*type)) {
    throw TypeError("CiphertextInfo: \"type\" is not an int");
  }
  return {body->get<std::string>(), type->get<std::int64_t>()};
}

nlohmann::json CiphertextInfo::toJson() const { return {{"body", body}, {"type", type}}; }

}  // namespace matrix
