#pragma once

// Strict reads for records: a required value must be present and of its
// kind, an optional one may be missing or null; anything else throws
// TypeError. Reading from an rvalue moves the value out of the source.

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "matrix/api/utils/json_kind.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"

namespace matrix {

namespace json_read_detail {

[[noreturn]] void throwWrongKind(std::string_view key, std::string_view expected,
                                 std::string_view actual);

template <typename J>
concept AnyJson = BasicJson<std::remove_cvref_t<J>>;

template <typename T, typename J>
using ValueOf = typename JsonKind<T, std::remove_cvref_t<J>>::Value;

template <typename T, typename J, typename V>
ValueOf<T, J> extract(V& value) {
  using Kind = JsonKind<T, std::remove_cvref_t<J>>;
  if constexpr (std::is_rvalue_reference_v<J&&> && !std::is_const_v<std::remove_reference_t<J>>) {
    return Kind::take(std::move(value));
  } else {
    return Kind::get(value);
  }
}

}  // namespace json_read_detail

template <typename T, json_read_detail::AnyJson J>
json_read_detail::ValueOf<T, J> readRequired(J&& json, std::string_view key) {
  using Json = std::remove_cvref_t<J>;
  auto* value = try_get_detail::valueAt(json, key);
  if (value == nullptr || value->is_null() || !JsonKind<T, Json>::matches(*value)) {
    json_read_detail::throwWrongKind(key, JsonKind<T, Json>::name,
                                     value == nullptr ? "Null" : jsonKindName(*value));
  }
  return json_read_detail::extract<T, J>(*value);
}

template <typename T, json_read_detail::AnyJson J>
std::optional<json_read_detail::ValueOf<T, J>> readOptional(J&& json, std::string_view key) {
  using Json = std::remove_cvref_t<J>;
  auto* value = try_get_detail::valueAt(json, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!JsonKind<T, Json>::matches(*value)) {
    json_read_detail::throwWrongKind(key, JsonKind<T, Json>::name, jsonKindName(*value));
  }
  return json_read_detail::extract<T, J>(*value);
}

}  // namespace matrix
