#pragma once

#include <string>
#include <string_view>

namespace matrix {

// The key users type for a pack name: trimmed, lower case, Latin letters
// transliterated to ASCII, white-space runs joined, everything but ASCII word
// characters, white space and "-" dropped, blanks turned into "-".
// "Cool Pack!" gives "cool-pack".
std::string slugify(std::string_view text);

}  // namespace matrix
