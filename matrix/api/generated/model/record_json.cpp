/*
 * Supplies the non-template strict reads: the object check, lists of texts and optional URIs. The
 * list reads hand textElement to the list templates, which call it once per element.
 */
#include "matrix/api/generated/model/record_json.hpp"

#include "matrix/api/utils/type_error.hpp"

namespace matrix::record_json {
namespace {

// Numbers are not turned into text: ["a", 1] throws at the second element and the whole list is
// lost.
std::string textElement(const nlohmann::json& element, std::string_view key) {
  if (!element.is_string()) {
    throw TypeError("Expected a list of \"String\" for the key \"" + std::string(key) +
                    "\" but an element is \"" + std::string(jsonKindName(element)) + "\"");
  }
  return element.get<std::string>();
}

}  // namespace

// Returns its own argument, not a copy, so the result lives only as long as the JSON passed in.
const nlohmann::json& requireObject(const nlohmann::json& json, std::string_view record) {
  if (!json.is_object()) {
    throw TypeError(std::string(record) + ": expected a JSON object but got \"" +
                    std::string(jsonKindName(json)) + "\"");
  }
  return json;
}

std::vector<std::string> requiredTexts(const nlohmann::json& json, std::string_view key) {
  return requiredList(json, key, [key](const nlohmann::json& e) { return textElement(e, key); });
}

std::optional<std::vector<std::string>> optionalTexts(const nlohmann::json& json,
                                                      std::string_view key) {
  return optionalList(json, key, [key](const nlohmann::json& e) { return textElement(e, key); });
}

std::optional<Uri> optionalUri(const nlohmann::json& json, std::string_view key) {
  // No text means no URI, so parsing and its failure concern only a text that is there.
  auto text = readOptional<std::string>(json, key);
  if (!text) return std::nullopt;
  return Uri::parse(*text);
}

}  // namespace matrix::record_json
