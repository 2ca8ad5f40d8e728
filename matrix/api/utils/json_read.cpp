/*
 * Turns a failed JSON read into a TypeError with a readable message. One form names the key with
 * the expected and the found kind; the record forms begin with the record's name and share one
 * function for that prefix.
 */
#include "matrix/api/utils/json_read.hpp"

#include <string>

#include "matrix/api/utils/type_error.hpp"

namespace matrix::json_read_detail {
namespace {

// A kind as the record errors name it.
std::string_view kindInWords(std::string_view kindName) {
  // Matched by text against the names JsonKind gives for nlohmann::json; a name that matches none
  // is returned unchanged, so the error still names a kind.
  if (kindName == JsonKind<std::string, nlohmann::json>::name) return "a string";
  if (kindName == JsonKind<std::int64_t, nlohmann::json>::name) return "an integer";
  if (kindName == JsonKind<double, nlohmann::json>::name) return "a number";
  if (kindName == JsonKind<bool, nlohmann::json>::name) return "a boolean";
  if (kindName == JsonKind<JsonObject, nlohmann::json>::name) return "an object";
  if (kindName == JsonKind<JsonList, nlohmann::json>::name) return "a list";
  return kindName;
}

}  // namespace

void throwWrongKind(std::string_view key, std::string_view expected, std::string_view actual) {
  throw TypeError("Expected \"" + std::string(expected) + "\" for the key \"" + std::string(key) +
                  "\" but got \"" + std::string(actual) + "\"");
}

void throwRecordError(std::string_view record, std::string_view what) {
  throw TypeError(std::string(record) + ": " + std::string(what));
}

void throwRecordWrongKind(std::string_view record, std::string_view key,
                          std::string_view kindName) {
  // For record "Room", key "name" and the string kind the message reads: Room: "name" must be a
  // string.
  throwRecordError(record, "\"" + std::string(key) + "\" must be " +
                               std::string(kindInWords(kindName)));
}

}  // namespace matrix::json_read_detail
