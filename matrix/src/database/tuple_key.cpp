/*
 * Joins the parts once, in the constructor; reads and comparisons use the finished text.
 */
#include "matrix/src/database/tuple_key.hpp"

#include <utility>

namespace matrix {

TupleKey::TupleKey(std::string first, std::string second, std::optional<std::string> third)
    : text_(std::move(first)) {
  text_ += '|';
  text_ += second;
  // An empty third part still adds its separator; only nullopt omits it.
  if (third) {
    text_ += '|';
    text_ += *third;
  }
}

}  // namespace matrix
