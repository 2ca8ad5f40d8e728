#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace matrix {

// nlohmann::json, nlohmann::ordered_json or another basic_json.
template <typename J>
concept BasicJson = nlohmann::detail::is_basic_json<J>::value;

// Kind tags for typed reads whose result is a JSON value itself.
struct JsonObject {};  // an object, read as the JSON type of the source
struct JsonList {};    // a list, read as the JSON type of the source
// The JSON type itself (nlohmann::json as the kind) accepts any value.

// What a typed read accepts for a requested kind T, and how it is named in
// log lines. Kinds: std::string, std::int64_t, double (integers accepted),
// bool, JsonObject, JsonList and the JSON type itself.
template <typename T, BasicJson Json>
struct JsonKind;

namespace json_kind_detail {
template <BasicJson Json>
bool fitsInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.template get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}
}  // namespace json_kind_detail

template <BasicJson Json>
struct JsonKind<std::string, Json> {
  using Value = std::string;
  static constexpr std::string_view name = "String";
  static bool matches(const Json& v) { return v.is_string(); }
  static Value get(const Json& v) { return v.template get_ref<const std::string&>(); }
  static Value take(Json&& v) { return std::move(v.template get_ref<std::string&>()); }
};

template <BasicJson Json>
struct JsonKind<std::int64_t, Json> {
  using Value = std::int64_t;
  static constexpr std::string_view name = "int";
  static bool matches(const Json& v) { return json_kind_detail::fitsInt64(v); }
  static Value get(const Json& v) { return v.template get<std::int64_t>(); }
  static Value take(Json&& v) { return get(v); }
};

template <BasicJson Json>
struct JsonKind<double, Json> {
  using Value = double;
  static constexpr std::string_view name = "double";
  static bool matches(const Json& v) { return v.is_number(); }
  static Value get(const Json& v) { return v.template get<double>(); }
  static Value take(Json&& v) { return get(v); }
};

template <BasicJson Json>
struct JsonKind<bool, Json> {
  using Value = bool;
  static constexpr std::string_view name = "bool";
  static bool matches(const Json& v) { return v.is_boolean(); }
  static Value get(const Json& v) { return v.template get<bool>(); }
  static Value take(Json&& v) { return get(v); }
};

template <BasicJson Json>
struct JsonKind<JsonObject, Json> {
  using Value = Json;
  static constexpr std::string_view name = "Map<String, dynamic>";
  static bool matches(const Json& v) { return v.is_object(); }
  static Value get(const Json& v) { return v; }
  static Value take(Json&& v) { return std::move(v); }
};

template <BasicJson Json>
struct JsonKind<JsonList, Json> {
  using Value = Json;
  static constexpr std::string_view name = "List<dynamic>";
  static bool matches(const Json& v) { return v.is_array(); }
  static Value get(const Json& v) { return v; }
  static Value take(Json&& v) { return std::move(v); }
};

template <BasicJson Json>
struct JsonKind<Json, Json> {
  using Value = Json;
  static constexpr std::string_view name = "dynamic";
  static bool matches(const Json&) { return true; }
  static Value get(const Json& v) { return v; }
  static Value take(Json&& v) { return std::move(v); }
};

// The name of a value's kind in log lines.
template <BasicJson Json>
std::string_view jsonKindName(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "Null";
    case nlohmann::json::value_t::string: return "String";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer: return "int";
    case nlohmann::json::value_t::number_unsigned:
      // Beyond 64-bit signed range a decoded number is no longer an integer.
      return json_kind_detail::fitsInt64(value) ? "int" : "double";
    case nlohmann::json::value_t::number_float: return "double";
    case nlohmann::json::value_t::object: return "Map<String, dynamic>";
    case nlohmann::json::value_t::array: return "List<dynamic>";
    default: return "Object";
  }
}

}  // namespace matrix
