#pragma once

// Strict reads for the generated records: a required key must be there with
// its JSON type, an optional key may be missing or null, and anything else
// fails with TypeError. Values are checked, never converted.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/type_error.hpp"

namespace matrix::record_reads {

// TypeError "<record>: <what>".
[[noreturn]] void fail(std::string_view record, std::string_view what);

// json itself when it is an object.
const nlohmann::json& object(const nlohmann::json& json, std::string_view record);

// The value under key; nullptr when it is missing or null.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key);
// The value under key; TypeError when it is missing or null.
const nlohmann::json& required(const nlohmann::json& object, std::string_view record,
                               std::string_view key);

std::string string(const nlohmann::json& value, std::string_view record, std::string_view key);
std::int64_t integer(const nlohmann::json& value, std::string_view record, std::string_view key);
bool boolean(const nlohmann::json& value, std::string_view record, std::string_view key);
const nlohmann::json& objectValue(const nlohmann::json& value, std::string_view record,
                                  std::string_view key);
std::vector<std::string> stringList(const nlohmann::json& value, std::string_view record,
                                    std::string_view key);

inline std::string requiredString(const nlohmann::json& object, std::string_view record,
                                  std::string_view key) {
  return string(required(object, record, key), record, key);
}
inline std::int64_t requiredInteger(const nlohmann::json& object, std::string_view record,
                                    std::string_view key) {
  return integer(required(object, record, key), record, key);
}
inline bool requiredBoolean(const nlohmann::json& object, std::string_view record,
                            std::string_view key) {
  return boolean(required(object, record, key), record, key);
}
inline const nlohmann::json& requiredObject(const nlohmann::json& object, std::string_view record,
                                            std::string_view key) {
  return objectValue(required(object, record, key), record, key);
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view record,
                                          std::string_view key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view record,
                                            std::string_view key);
std::optional<bool> optionalBoolean(const nlohmann::json& object, std::string_view record,
                                    std::string_view key);
std::optional<nlohmann::json> optionalObject(const nlohmann::json& object, std::string_view record,
                                             std::string_view key);
std::optional<std::vector<std::string>> optionalStringList(const nlohmann::json& object,
                                                           std::string_view record,
                                                           std::string_view key);

// Every entry of an object value, each read by element(value).
template <typename Element>
auto mapOf(const nlohmann::json& value, std::string_view record, std::string_view key,
           Element&& element) {
  using T = std::decay_t<decltype(element(value))>;
  std::map<std::string, T> result;
  for (const auto& [name, entry] : objectValue(value, record, key).items()) {
    result.emplace(name, element(entry));
  }
  return result;
}

// Every element of a list value, each read by element(value), in order.
template <typename Element>
auto listOf(const nlohmann::json& value, std::string_view record, std::string_view key,
            Element&& element) {
  using T = std::decay_t<decltype(element(value))>;
  if (!value.is_array()) fail(record, "\"" + std::string(key) + "\" must be a list");
  std::vector<T> result;
  result.reserve(value.size());
  for (const auto& entry : value) result.push_back(element(entry));
  return result;
}

// A map of JSON objects, as in "failures" and the key maps of the answers.
std::map<std::string, nlohmann::json> objectMap(const nlohmann::json& value,
                                                std::string_view record, std::string_view key);

}  // namespace matrix::record_reads
