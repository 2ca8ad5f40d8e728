#pragma once

// Strict reads for the push-rule and pusher records: a required key must be
// present with its JSON type, an optional key may be missing or null, and a
// value of another type fails the read with a TypeError. Nothing is converted.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_kind.hpp"
#include "matrix/api/utils/type_error.hpp"

namespace matrix::push_record_reads {

[[noreturn]] inline void fail(std::string_view record, std::string_view key, std::string_view what) {
  throw TypeError(std::string(record) + ": \"" + std::string(key) + "\" must be " + std::string(what));
}

template <BasicJson J>
const J& object(const J& json, std::string_view record) {
  if (!json.is_object()) throw TypeError(std::string(record) + ": expected a JSON object");
  return json;
}

// The value under `key`; nothing when it is missing or null.
template <BasicJson J>
const J* present(const J& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

template <BasicJson J>
std::optional<std::string> optionalString(const J& object, std::string_view record, const char* key) {
  const J* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) fail(record, key, "a string");
  return value->template get<std::string>();
}

template <BasicJson J>
std::string requiredString(const J& object, std::string_view record, const char* key) {
  auto value = optionalString(object, record, key);
  if (!value) fail(record, key, "a string");
  return std::move(*value);
}

template <BasicJson J>
bool requiredBool(const J& object, std::string_view record, const char* key) {
  const J* value = present(object, key);
  if (!value || !value->is_boolean()) fail(record, key, "a boolean");
  return value->template get<bool>();
}

template <BasicJson J>
const J* optionalList(const J& object, std::string_view record, const char* key) {
  const J* value = present(object, key);
  if (value && !value->is_array()) fail(record, key, "a list");
  return value;
}

template <BasicJson J>
const J& requiredList(const J& object, std::string_view record, const char* key) {
  const J* value = optionalList(object, record, key);
  if (!value) fail(record, key, "a list");
  return *value;
}

template <BasicJson J>
const J& requiredObject(const J& object, std::string_view record, const char* key) {
  const J* value = present(object, key);
  if (!value || !value->is_object()) fail(record, key, "an object");
  return *value;
}

}  // namespace matrix::push_record_reads
