#pragma once

// Typed, logged reads of one key of a JSON object: a value of the wrong kind
// becomes an absent value and a log line instead of a failure.

#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_kind.hpp"

namespace matrix {

// The logger a typed read calls when the value is not of the requested kind.
enum class TryGet {
  required,  // always a warning, also for a missing or null value
  optional,  // a warning, but nothing for a missing or null value
  silent,    // nothing
};

// "file:line" of the caller, or "(unknown position)".
std::string callerPosition(const std::source_location& where);

namespace try_get_detail {

void logWrongKind(TryGet log, std::string_view key, std::string_view expected,
                  std::string_view actual, const std::source_location& where);
// The verbose line for a map or list with an element of the wrong kind.
void logUnableToCreate(std::string_view kind, std::string_view key,
                       const std::source_location& where);

template <typename J>
concept JsonRef = BasicJson<std::remove_const_t<J>>;

template <typename J>
auto findKey(J& json, std::string_view key) {
  if constexpr (std::is_same_v<typename std::remove_const_t<J>::object_comparator_t,
                               std::less<>>) {
    return json.find(key);
  } else {
    return json.find(std::string(key));
  }
}

// The value under key, or null when missing (null also when json is no object).
template <typename J>
J* valueAt(J& json, std::string_view key) {
  auto it = findKey(json, key);
  return it == json.end() ? nullptr : &*it;
}

template <typename V, BasicJson Json>
std::string mapKindName(bool forWarning) {
  return std::string("Map<String,") + (forWarning ? " " : "") +
         std::string(JsonKind<V, Json>::name) + ">";
}

template <typename T, BasicJson Json>
std::string listKindName() {
  return "List<" + std::string(JsonKind<T, Json>::name) + ">";
}

// Null is never an instance of a requested kind, except inside maps and
// lists read as the JSON type itself.
template <typename T, BasicJson Json>
bool elementMatches(const Json& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return true;
  } else {
    return !v.is_null() && JsonKind<T, Json>::matches(v);
  }
}

template <BasicJson Json, typename V>
using MapOf = std::conditional_t<std::is_same_v<Json, nlohmann::ordered_json>,
                                 nlohmann::ordered_map<std::string, V>,
                                 std::map<std::string, V>>;

}  // namespace try_get_detail

// The value under key when it is of kind T, as a pointer into json (no copy);
// otherwise calls log and gives nullptr. A missing key reads as null.
template <typename T, try_get_detail::JsonRef J>
J* tryGetRef(J& json, std::string_view key, TryGet log = TryGet::optional,
             std::source_location where = std::source_location::current()) {
  using Json = std::remove_const_t<J>;
  J* value = try_get_detail::valueAt(json, key);
  if (value != nullptr && !value->is_null() && JsonKind<T, Json>::matches(*value)) {
    return value;
  }
  try_get_detail::logWrongKind(log, key, JsonKind<T, Json>::name,
                               value == nullptr ? "Null" : jsonKindName(*value), where);
  return nullptr;
}

// The value under key when it is of kind T; otherwise calls log and gives nothing.
template <typename T, BasicJson Json>
std::optional<typename JsonKind<T, Json>::Value> tryGet(
    const Json& json, std::string_view key, TryGet log = TryGet::optional,
    std::source_location where = std::source_location::current()) {
  if (const Json* value = tryGetRef<T>(json, key, log, where)) {
    return JsonKind<T, Json>::get(*value);
  }
  return std::nullopt;
}

// As above, moving the value out of json.
template <typename T, BasicJson Json>
std::optional<typename JsonKind<T, Json>::Value> tryGet(
    Json&& json, std::string_view key, TryGet log = TryGet::optional,
    std::source_location where = std::source_location::current()) {
  if (Json* value = tryGetRef<T>(json, key, log, where)) {
    return JsonKind<T, Json>::take(std::move(*value));
  }
  return std::nullopt;
}

// The object under key when every value in it is of kind V, as a pointer into
// json. Not an object: calls log. An entry of the wrong kind: a verbose line.
// Keys of JSON objects are always text, so K must be std::string.
template <typename K, typename V, try_get_detail::JsonRef J>
J* tryGetMapRef(J& json, std::string_view key, TryGet log = TryGet::optional,
                std::source_location where = std::source_location::current()) {
  static_assert(std::is_same_v<K, std::string>, "JSON object keys are text");
  using Json = std::remove_const_t<J>;
  J* value = try_get_detail::valueAt(json, key);
  if (value == nullptr || !value->is_object()) {
    try_get_detail::logWrongKind(log, key, try_get_detail::mapKindName<V, Json>(true),
                                 value == nullptr ? "Null" : jsonKindName(*value), where);
    return nullptr;
  }
  for (const auto& element : *value) {
    if (!try_get_detail::elementMatches<V, Json>(element)) {
      try_get_detail::logUnableToCreate(try_get_detail::mapKindName<V, Json>(false), key,
                                        where);
      return nullptr;
    }
  }
  return value;
}

// A new map of the entries of the object under key (see tryGetMapRef).
template <typename K, typename V, BasicJson Json>
std::optional<try_get_detail::MapOf<Json, typename JsonKind<V, Json>::Value>> tryGetMap(
    const Json& json, std::string_view key, TryGet log = TryGet::optional,
    std::source_location where = std::source_location::current()) {
  const Json* value = tryGetMapRef<K, V>(json, key, log, where);
  if (value == nullptr) return std::nullopt;
  try_get_detail::MapOf<Json, typename JsonKind<V, Json>::Value> result;
  for (auto it = value->begin(); it != value->end(); ++it) {
    result.emplace(it.key(), JsonKind<V, Json>::get(it.value()));
  }
  return result;
}

// As above, moving the entries out of json.
template <typename K, typename V, BasicJson Json>
std::optional<try_get_detail::MapOf<Json, typename JsonKind<V, Json>::Value>> tryGetMap(
    Json&& json, std::string_view key, TryGet log = TryGet::optional,
    std::source_location where = std::source_location::current()) {
  Json* value = tryGetMapRef<K, V>(json, key, log, where);
  if (value == nullptr) return std::nullopt;
  try_get_detail::MapOf<Json, typename JsonKind<V, Json>::Value> result;
  for (auto it = value->begin(); it != value->end(); ++it) {
    result.emplace(it.key(), JsonKind<V, Json>::take(std::move(it.value())));
  }
  return result;
}

// The list under key when every element is of kind T, as a pointer into json.
// Not a list: the optional-value warning naming T. A wrong element: a verbose line.
template <typename T, try_get_detail::JsonRef J>
J* tryGetListRef(J& json, std::string_view key,
                 std::source_location where = std::source_location::current()) {
  using Json = std::remove_const_t<J>;
  J* value = try_get_detail::valueAt(json, key);
  if (value == nullptr || !value->is_array()) {
    try_get_detail::logWrongKind(TryGet::optional, key, JsonKind<T, Json>::name,
                                 value == nullptr ? "Null" : jsonKindName(*value), where);
    return nullptr;
  }
  for (const auto& element : *value) {
    if (!try_get_detail::elementMatches<T, Json>(element)) {
      try_get_detail::logUnableToCreate(try_get_detail::listKindName<T, Json>(), key, where);
      return nullptr;
    }
  }
  return value;
}

// A new list of the elements of the list under key (see tryGetListRef).
template <typename T, BasicJson Json>
std::optional<std::vector<typename JsonKind<T, Json>::Value>> tryGetList(
    const Json& json, std::string_view key,
    std::source_location where = std::source_location::current()) {
  const Json* value = tryGetListRef<T>(json, key, where);
  if (value == nullptr) return std::nullopt;
  std::vector<typename JsonKind<T, Json>::Value> result;
  result.reserve(value->size());
  for (const auto& element : *value) result.push_back(JsonKind<T, Json>::get(element));
  return result;
}

// As above, moving the elements out of json.
template <typename T, BasicJson Json>
std::optional<std::vector<typename JsonKind<T, Json>::Value>> tryGetList(
    Json&& json, std::string_view key,
    std::source_location where = std::source_location::current()) {
  Json* value = tryGetListRef<T>(json, key, where);
  if (value == nullptr) return std::nullopt;
  std::vector<typename JsonKind<T, Json>::Value> result;
  result.reserve(value->size());
  for (auto& element : *value) result.push_back(JsonKind<T, Json>::take(std::move(element)));
  return result;
}

// fromJson applied to the object under key; nothing (and the optional-value
// warning) when it is not an object. Failures of fromJson pass on.
template <BasicJson Json, typename F>
auto tryGetFromJson(const Json& json, std::string_view key, F&& fromJson,
                    std::source_location where = std::source_location::current())
    -> std::optional<std::invoke_result_t<F, const Json&>> {
  if (const Json* value = tryGetMapRef<std::string, Json>(json, key, TryGet::optional, where)) {
    return std::invoke(std::forward<F>(fromJson), *value);
  }
  return std::nullopt;
}

// As above, handing the object to fromJson as an rvalue taken out of json.
template <BasicJson Json, typename F>
auto tryGetFromJson(Json&& json, std::string_view key, F&& fromJson,
                    std::source_location where = std::source_location::current())
    -> std::optional<std::invoke_result_t<F, Json&&>> {
  if (Json* value = tryGetMapRef<std::string, Json>(json, key, TryGet::optional, where)) {
    return std::invoke(std::forward<F>(fromJson), std::move(*value));
  }
  return std::nullopt;
}

}  // namespace matrix
