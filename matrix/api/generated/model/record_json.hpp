#pragma once

// Strict reads for the answer records of the endpoints, next to
// readRequired/readOptional: a required list must be present, an optional
// one may be missing or null, and a wrong element fails the whole read with
// a TypeError. Values are checked, never converted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_read.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix::record_json {

// The source itself, which must be a JSON object.
const nlohmann::json& requireObject(const nlohmann::json& json, std::string_view record);

// The list under key with every element read by `read`, which throws on a
// bad one.
template <typename Read>
auto requiredList(const nlohmann::json& json, std::string_view key, Read read) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_array()) readRequired<JsonList>(json, key);  // throws
  const nlohmann::json& list = *it;
  std::vector<decltype(read(list.front()))> result;
  result.reserve(list.size());
  for (const auto& element : list) result.push_back(read(element));
  return result;
}

template <typename Read>
auto optionalList(const nlohmann::json& json, std::string_view key, Read read)
    -> std::optional<decltype(requiredList(json, key, read))> {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  return requiredList(json, key, read);
}

std::vector<std::string> requiredTexts(const nlohmann::json& json, std::string_view key);
std::optional<std::vector<std::string>> optionalTexts(const nlohmann::json& json,
                                                      std::string_view key);

// An optional text parsed as a URI; UriFormatException when it is none.
std::optional<Uri> optionalUri(const nlohmann::json& json, std::string_view key);

}  // namespace matrix::record_json
