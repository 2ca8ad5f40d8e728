#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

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
// control characters escaped), integers in [-(2^53)+1, 2^53-1] only.
std::string canonicalJson(const nlohmann::json& json);
std::string canonicalJson(const nlohmann::ordered_json& json);

// The deepest nesting canonicalJson accepts: writing recurses once per level.
inline constexpr std::size_t kCanonicalJsonMaxDepth = 512;

}  // namespace matrix
