/*
 * Implements the lookups and failures behind the reader's typed field reads. A lookup goes through
 * find, which folds null into missing; present turns a miss into an error, and fail builds the
 * message. The reader keeps a reference to the JSON and a view of the record name, so both must
 * outlive it.
 */
#include "matrix/api/generated/model/record_reader.hpp"

#include <algorithm>

#include "matrix/api/utils/type_error.hpp"

namespace matrix {

RecordReader::RecordReader(const nlohmann::json& json, std::string_view record)
    : json_(json), record_(record) {
  if (!json.is_object()) {
    throw TypeError(std::string(record) + ": expected a JSON object, got " +
                    std::string(jsonKindName(json)));
  }
}

const nlohmann::json* RecordReader::find(std::string_view key) const {
  auto it = json_.find(key);
  if (it == json_.end() || it->is_null()) return nullptr;
  // Points into the source JSON, without a copy.
  return &*it;
}

const nlohmann::json& RecordReader::present(std::string_view key,
                                            std::string_view expected) const {
  const nlohmann::json* value = find(key);
  // fail never returns, so value is not null below.
  if (value == nullptr) fail(key, expected, nullptr);
  return *value;
}

void RecordReader::fail(std::string_view key, std::string_view expected,
                        const nlohmann::json* actual) const {
  // A missing key reads like a null one: a list "chunk" that is absent gives "chunk" must be
  // List<dynamic>, got Null.
  throw TypeError(std::string(record_) + ": \"" + std::string(key) + "\" must be " +
                  std::string(expected) + ", got " +
                  std::string(actual == nullptr ? "Null" : jsonKindName(*actual)));
}

Uri RecordReader::requiredUri(std::string_view key) const {
  return Uri::parse(required<std::string>(key));
}

std::optional<Uri> RecordReader::optionalUri(std::string_view key) const {
  if (auto text = optional<std::string>(key)) return Uri::parse(*text);
  return std::nullopt;
}

nlohmann::ordered_json RecordReader::otherKeys(
    std::initializer_list<std::string_view> declared) const {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  // Walks the object itself instead of using find, so undeclared nulls survive: {"a":1,"b":null}
  // with "a" declared gives {"b":null}.
  for (auto it = json_.begin(); it != json_.end(); ++it) {
    if (std::find(declared.begin(), declared.end(), it.key()) == declared.end()) {
      result[it.key()] = it.value();
    }
  }
  return result;
}

}  // namespace matrix
