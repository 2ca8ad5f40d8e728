#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "matrix/api/utils/json_nesting.hpp"

namespace matrix {

// A value that has no canonical form: a non-integer number, an integer
// outside the range signatures allow, text that is not UTF-8, or nesting too
// deep to write.
class CanonicalJsonError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Matrix canonical JSON, the form that is signed: keys sorted by code point,
// no insignificant white space, UTF-8 written as is (only '"', '\\' and
// control characters escaped), integers in [-(2^53)+1, 2^53-1] only, and
// nesting up to kMaxJsonNesting levels.
std::string canonicalJson(const nlohmann::json& json);
std::string canonicalJson(const nlohmann::ordered_json& json);

}  // namespace matrix
