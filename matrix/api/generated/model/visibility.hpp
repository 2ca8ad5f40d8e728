#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "matrix/api/utils/wire_enum.hpp"

namespace matrix {

// Whether a room is listed in the public room directory. The members carry a
// trailing underscore only because their names are C++ keywords.
enum class Visibility { private_, public_ };

// The wire string: "private", "public".
std::string_view wire(Visibility visibility);
// "Visibility.private".
std::string toString(Visibility visibility);
// The member with this wire string, or nothing.
template <>
std::optional<Visibility> fromWire<Visibility>(std::string_view text);

}  // namespace matrix
