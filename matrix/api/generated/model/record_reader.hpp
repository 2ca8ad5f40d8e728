#pragma once

// Strict reads of the fields of one answer record: a required value must be
// present, not null and of its kind; an optional one may be missing or null,
// and when present must be of its kind. Values are checked, never converted
// (3.0 is no integer). Anything else throws TypeError naming the record and
// the key, so no partial record is ever made.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_kind.hpp"
#include "matrix/src/utils/uri.hpp"

namespace matrix {

class RecordReader {
 public:
  template <typename T>
  using Value = typename JsonKind<T, nlohmann::json>::Value;

  // TypeError unless json is an object.
  RecordReader(const nlohmann::json& json, std::string_view record);

  const nlohmann::json& json() const { return json_; }

  template <typename T>
  Value<T> required(std::string_view key) const {
    const nlohmann::json& value = present(key, JsonKind<T, nlohmann::json>::name);
    check<T>(key, value);
    return JsonKind<T, nlohmann::json>::get(value);
  }

  template <typename T>
  std::optional<Value<T>> optional(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::nullopt;
    check<T>(key, *value);
    return JsonKind<T, nlohmann::json>::get(*value);
  }

  // A list whose every element is of kind T.
  template <typename T>
  std::vector<Value<T>> requiredList(std::string_view key) const {
    return list<T>(key, present(key, "List<dynamic>"));
  }
  template <typename T>
  std::optional<std::vector<Value<T>>> optionalList(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::nullopt;
    return list<T>(key, *value);
  }

  // An object whose every value is of kind T.
  template <typename T>
  std::optional<std::map<std::string, Value<T>>> optionalMap(std::string_view key) const {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::nullopt;
    check<JsonObject>(key, *value);
    std::map<std::string, Value<T>> result;
    for (auto it = value->begin(); it != value->end(); ++it) {
      check<T>(key, it.value());
      result.emplace(it.key(), JsonKind<T, nlohmann::json>::get(it.value()));
    }
    return result;
  }

  // An address: a text that must parse as a URI.
  Uri requiredUri(std::string_view key) const;
  std::optional<Uri> optionalUri(std::string_view key) const;

  // A nested record, read from an object by fromJson.
  template <typename F>
  auto requiredRecord(std::string_view key, F fromJson) const {
    const nlohmann::json& value = present(key, "Map<String, dynamic>");
    check<JsonObject>(key, value);
    return fromJson(value);
  }
  template <typename F>
  auto optionalRecord(std::string_view key, F fromJson) const
      -> std::optional<std::invoke_result_t<F, const nlohmann::json&>> {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::nullopt;
    check<JsonObject>(key, *value);
    return fromJson(*value);
  }

  // A list of records; every element must be an object.
  template <typename F>
  auto requiredRecordList(std::string_view key, F fromJson) const {
    return recordList(key, present(key, "List<dynamic>"), fromJson);
  }
  template <typename F>
  auto optionalRecordList(std::string_view key, F fromJson) const
      -> std::optional<std::vector<std::invoke_result_t<F, const nlohmann::json&>>> {
    const nlohmann::json* value = find(key);
    if (value == nullptr) return std::nullopt;
    return recordList(key, *value, fromJson);
  }

  // The entries whose keys are not among `declared`, in the object's order.
  nlohmann::ordered_json otherKeys(std::initializer_list<std::string_view> declared) const;

 private:
  // Null counts as missing.
  const nlohmann::json* find(std::string_view key) const;
  const nlohmann::json& present(std::string_view key, std::string_view expected) const;
  [[noreturn]] void fail(std::string_view key, std::string_view expected,
                         const nlohmann::json* actual) const;

  template <typename T>
  void check(std::string_view key, const nlohmann::json& value) const {
    if (value.is_null() || !JsonKind<T, nlohmann::json>::matches(value)) {
      fail(key, JsonKind<T, nlohmann::json>::name, &value);
    }
  }

  template <typename T>
  std::vector<Value<T>> list(std::string_view key, const nlohmann::json& value) const {
    check<JsonList>(key, value);
    std::vector<Value<T>> result;
    result.reserve(value.size());
    for (const auto& element : value) {
      check<T>(key, element);
      result.push_back(JsonKind<T, nlohmann::json>::get(element));
    }
    return result;
  }

  template <typename F>
  auto recordList(std::string_view key, const nlohmann::json& value, F& fromJson) const {
    check<JsonList>(key, value);
    std::vector<std::invoke_result_t<F, const nlohmann::json&>> result;
    result.reserve(value.size());
    for (const auto& element : value) {
      check<JsonObject>(key, element);
      result.push_back(fromJson(element));
    }
    return result;
  }

  const nlohmann::json& json_;
  std::string_view record_;
};

// The list of the records' own JSON, for writing a list field.
template <typename Record>
nlohmann::ordered_json recordListToJson(const std::vector<Record>& records) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(nlohmann::ordered_json(record.toJson()));
  return list;
}

}  // namespace matrix
