#pragma once

// The one way text reaches Pango markup: text from the network (names,
// room names, messages) is escaped here before it is placed in markup.

#include <string>
#include <string_view>

namespace tandrel::app {

// `text` with "<", ">", "&", "'" and '"' written as entities.
std::string escapeMarkup(std::string_view text);

}  // namespace tandrel::app
