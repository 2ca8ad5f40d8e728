/*
 * Checks JSON values by kind and hands them back as C++ values, or throws TypeError with a message
 * that starts with the record's name. Lookups go through find, which treats a missing key and a
 * null one alike; required turns that into an error, the optional readers into nullopt. A value
 * that is present then goes to the reader of its kind, so an optional key with a wrong kind still
 * fails.
 */
#include "matrix/api/generated/model/record_reads.hpp"

#include "matrix/api/utils/json_kind.hpp"

namespace matrix::record_reads {
namespace {

// Builds the text after the record's name: record "Profile", key "user_id" and expected "a string"
// give: Profile: "user_id" must be a string.
[[noreturn]] void wrongKind(std::string_view record, std::string_view key,
                            std::string_view expected) {
  fail(record, "\"" + std::string(key) + "\" must be " + std::string(expected));
}

}  // namespace

void fail(std::string_view record, std::string_view what) {
  throw TypeError(std::string(record) + ": " + std::string(what));
}

// Returns the argument itself, not a copy, so the reference is good only as long as the caller's
// json.
const nlohmann::json& object(const nlohmann::json& json, std::string_view record) {
  if (!json.is_object()) fail(record, "expected a JSON object");
  return json;
}

// The pointer leads into object and must not outlive it. On a value that is no object the
// library's find gives end(), so the result is nullptr rather than an error.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  // The end() test comes first because end() must not be dereferenced.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& required(const nlohmann::json& object, std::string_view record,
                               std::string_view key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) fail(record, "\"" + std::string(key) + "\" is missing");
  return *value;
}

std::string string(const nlohmann::json& value, std::string_view record, std::string_view key) {
  if (!value.is_string()) wrongKind(record, key, "a string");
  return value.get<std::string>();
}

std::int64_t integer(const nlohmann::json& value, std::string_view record, std::string_view key) {
  // The kind is settled before get, which alone would cut 1.5 down to 1 without an error.
  if (!JsonKind<std::int64_t, nlohmann::json>::matches(value)) {
    wrongKind(record, key, "an integer");
  }
  return value.get<std::int64_t>();
}

bool boolean(const nlohmann::json& value, std::string_view record, std::string_view key) {
  if (!value.is_boolean()) wrongKind(record, key, "a boolean");
  return value.get<bool>();
}

const nlohmann::json& objectValue(const nlohmann::json& value, std::string_view record,
                                  std::string_view key) {
  if (!value.is_object()) wrongKind(record, key, "an object");
  return value;
}

std::vector<std::string> stringList(const nlohmann::json& value, std::string_view record,
                                    std::string_view key) {
  // Elements don't pass through find, so a null in the list fails like any other non-string. The
  // error names the list's key, not the element's position.
  return listOf(value, record, key,
                [&](const nlohmann::json& element) { return string(element, record, key); });
}

std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view record,
                                          std::string_view key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return string(*value, record, key);
}

std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, std::string_view record,
                                            std::string_view key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return integer(*value, record, key);
}

std::optional<bool> optionalBoolean(const nlohmann::json& object, std::string_view record,
                                    std::string_view key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  return boolean(*value, record, key);
}

std::optional<nlohmann::json> optionalObject(const nlohmann::json& object, std::string_view record,
                                             std::string_view key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  // Copies the object into the optional, so unlike the reference from objectValue the result
  // outlives the input.
  return objectValue(*value, record, key);
}

std::optional<std::vector<std::string>> optionalStringList(const nlohmann::json& object,
                                                           std::string_view record,
                                                           std::string_view key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  // An empty list gives a set optional with an empty vector, which differs from the nullopt of a
  // missing key.
  return stringList(*value, record, key);
}

// One entry that is no object fails the whole map: {"a": {}, "b": 1} throws, and the error names
// key, not "b".
std::map<std::string, nlohmann::json> objectMap(const nlohmann::json& value,
                                                std::string_view record, std::string_view key) {
  return mapOf(value, record, key, [&](const nlohmann::json& entry) -> nlohmann::json {
    return objectValue(entry, record, key);
  });
}

}  // namespace matrix::record_reads
