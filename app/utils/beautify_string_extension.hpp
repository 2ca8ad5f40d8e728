#pragma once

// Long keys broken into groups of four UTF-16 code units, so people can
// read them out and compare them.

#include <string>
#include <string_view>

namespace tandrel::app {

// A blank after every fourth unit.
std::string beautifiedOneLine(std::string_view text);
// The same with a line break after every sixteenth unit's blank.
std::string beautified(std::string_view text);

}  // namespace tandrel::app
