#pragma once

// Strict reads: a required value must be present and of its kind, an
// optional one may be missing or null; anything else throws TypeError.
// Values are checked, never converted (3.0 is no integer).
//
// readRequired/readOptional read one key of any object (event contents,
// sync sections); reading from an rvalue moves the value out of the source.
// RecordReader reads the fields of one named record and names the record and
// the key in its errors, so no partial record is ever made; the field tables
// of record.hpp read through it.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_kind.hpp"
#include "matrix/api/utils/try_get_map_extension.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

namespace json_read_detail {

[[noreturn]] void throwWrongKind(std::string_view key, std::string_view expected,
                                 std::string_view actual);

// TypeError "<record>: <what>".
[[noreturn]] void throwRecordError(std::string_view record, std::string_view what);
// TypeError "<record>: "<key>" must be <kind>", the kind in words.
[[noreturn]] void throwRecordWrongKind(std::string_view record, std::string_view key,
                                       std::string_view kindName);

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

// The reads of one record's fields. A missing or null required key fails as
// "<record>: "<key>" is missing", a value of another kind as
// "<record>: "<key>" must be <kind>".
template <BasicJson J>
class BasicRecordReader {
 public:
  template <typename T>
  using Value = typename JsonKind<T, J>::Value;
  // What element(const J&) reads.
  template <typename F>
  using Element = std::decay_t<std::invoke_result_t<F&, const J&>>;

  // TypeError unless json is an object.
  BasicRecordReader(const J& json, std::string_view record) : json_(json), record_(record) {
    if (!json.is_object()) fail("expected a JSON object");
  }

  const J& json() const { return json_; }
  std::string_view record() const { return record_; }

  [[noreturn]] void fail(std::string_view what) const {
    json_read_detail::throwRecordError(record_, what);
  }

  // The value under key; nullptr when it is missing or null.
  const J* find(std::string_view key) const {
    auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // The value under key; TypeError when it is missing or null.
  const J& present(std::string_view key) const {
    const J* value = find(key);
    if (value == nullptr) fail("\"" + std::string(key) + "\" is missing");
    return *value;
  }

  // `value` (found under key, or an element of it) as kind T.
  template <typename T>
  Value<T> as(std::string_view key, const J& value) const {
    if (value.is_null() || !JsonKind<T, J>::matches(value)) {
      json_read_detail::throwRecordWrongKind(record_, key, JsonKind<T, J>::name);
    }
    return JsonKind<T, J>::get(value);
  }

  // A value found under key (or an element of it) that must be an object.
  const J& object(std::string_view key, const J& value) const {
    if (!value.is_object()) {
      json_read_detail::throwRecordWrongKind(record_, key, JsonKind<JsonObject, J>::name);
    }
    return value;
  }
  // Such a value that must be a list, each element read by element(const J&).
  template <typename F>
  std::vector<Element<F>> listOf(std::string_view key, const J& value, F&& element) const {
    if (!value.is_array()) {
      json_read_detail::throwRecordWrongKind(record_, key, JsonKind<JsonList, J>::name);
    }
    std::vector<Element<F>> result;
    result.reserve(value.size());
    for (const auto& entry : value) result.push_back(element(entry));
    return result;
  }
  // Such a value that must be an object, each value read by element(const J&).
  template <typename F>
  std::map<std::string, Element<F>> mapOf(std::string_view key, const J& value,
                                          F&& element) const {
    std::map<std::string, Element<F>> result;
    for (auto it = object(key, value).begin(); it != value.end(); ++it) {
      result.emplace(it.key(), element(it.value()));
    }
    return result;
  }

  template <typename T>
  Value<T> required(std::string_view key) const {
    return as<T>(key, present(key));
  }
  template <typename T>
  std::optional<Value<T>> optional(std::string_view key) const {
    const J* value = find(key);
    if (value == nullptr) return std::nullopt;
    return as<T>(key, *value);
  }

  // A list, each element read by element(const J&), in order.
  template <typename F>
  std::vector<Element<F>> requiredListOf(std::string_view key, F element) const {
    return listOf(key, present(key), element);
  }
  template <typename F>
  std::optional<std::vector<Element<F>>> optionalListOf(std::string_view key, F element) const {
    const J* value = find(key);
    if (value == nullptr) return std::nullopt;
    return listOf(key, *value, element);
  }

  // An object, each value read by element(const J&).
  template <typename F>
  std::map<std::string, Element<F>> requiredMapOf(std::string_view key, F element) const {
    return mapOf(key, present(key), element);
  }
  template <typename F>
  std::optional<std::map<std::string, Element<F>>> optionalMapOf(std::string_view key,
                                                                  F element) const {
    const J* value = find(key);
    if (value == nullptr) return std::nullopt;
    return mapOf(key, *value, element);
  }

  // A list whose every element is of kind T.
  template <typename T>
  std::vector<Value<T>> requiredList(std::string_view key) const {
    return requiredListOf(key, kindOf<T>(key));
  }
  template <typename T>
  std::optional<std::vector<Value<T>>> optionalList(std::string_view key) const {
    return optionalListOf(key, kindOf<T>(key));
  }

  // An object whose every value is of kind T.
  template <typename T>
  std::map<std::string, Value<T>> requiredMap(std::string_view key) const {
    return requiredMapOf(key, kindOf<T>(key));
  }
  template <typename T>
  std::optional<std::map<std::string, Value<T>>> optionalMap(std::string_view key) const {
    return optionalMapOf(key, kindOf<T>(key));
  }

  // A nested record: an object read by fromJson.
  template <typename F>
  auto requiredRecord(std::string_view key, F fromJson) const {
    return fromJson(object(key, present(key)));
  }
  template <typename F>
  auto optionalRecord(std::string_view key, F fromJson) const
      -> std::optional<std::invoke_result_t<F, const J&>> {
    const J* value = find(key);
    if (value == nullptr) return std::nullopt;
    return fromJson(object(key, *value));
  }

  // A list of records; every element must be an object.
  template <typename F>
  auto requiredRecordList(std::string_view key, F fromJson) const {
    return requiredListOf(key, recordOf(key, fromJson));
  }
  template <typename F>
  auto optionalRecordList(std::string_view key, F fromJson) const {
    return optionalListOf(key, recordOf(key, fromJson));
  }

  // An address: a text that must parse as a URI.
  Uri requiredUri(std::string_view key) const { return Uri::parse(required<std::string>(key)); }
  std::optional<Uri> optionalUri(std::string_view key) const {
    if (auto text = optional<std::string>(key)) return Uri::parse(*text);
    return std::nullopt;
  }

  // The entries whose keys are not among `declared`, kept as they came.
  nlohmann::ordered_json otherKeys(std::initializer_list<std::string_view> declared) const {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    for (auto it = json_.begin(); it != json_.end(); ++it) {
      bool known = false;
      for (auto name : declared) known = known || name == it.key();
      if (!known) result[it.key()] = it.value();
    }
    return result;
  }

 private:
  template <typename T>
  auto kindOf(std::string_view key) const {
    return [this, key](const J& value) { return as<T>(key, value); };
  }

  template <typename F>
  auto recordOf(std::string_view key, F& fromJson) const {
    return [this, key, &fromJson](const J& value) { return fromJson(object(key, value)); };
  }

  const J& json_;
  std::string_view record_;
};

using RecordReader = BasicRecordReader<nlohmann::json>;

// The list of the records' own JSON, for writing a list field.
template <typename Record>
nlohmann::ordered_json recordListToJson(const std::vector<Record>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(nlohmann::ordered_json(record.toJson()));
  return list;
}

}  // namespace matrix
