#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace matrix {

// Emote codes to mxc URLs of one pack, and packs by name, both in the order
// the room gives them (the first pack holding a code wins).
using EmotePack = std::vector<std::pair<std::string, std::string>>;
using EmotePacks = std::vector<std::pair<std::string, EmotePack>>;

struct MarkdownOptions {
  // The usable emote packs; asked at most once per conversion, on the first
  // emote code met.
  std::function<std::optional<EmotePacks>()> getEmotePacks;
  // The user id of the member a mention token ("@name", "@[Some Name]#123")
  // names, if any.
  std::function<std::optional<std::string>(const std::string& token)> getMention;
};

// A longer text is not read as Markdown: it comes back escaped, its lines
// kept. Bodies of other people's messages reach the converter too.
inline constexpr std::size_t kMarkdownInputBudget = 32 * 1024;

// The text a user typed as Matrix HTML ("org.matrix.custom.html"): CommonMark
// with tables, strikethrough, task lists, footnotes and autolinks, plus maths,
// spoilers, emotes, pills and mentions. Raw HTML in the input stays visible
// text. `convertLinebreaks` turns newlines inside paragraphs into "<br/>" and
// drops those outside preformatted blocks. One conversion at a time per
// process: cmark-gfm keeps its table of special characters in a global.
std::string markdown(std::string_view text, bool convertLinebreaks = true,
                     const MarkdownOptions& options = {});

// Splits `text` at every "<tagName>" and "</tagName>" (plain text: any tag
// whose name ends in `tagName` counts) and replaces each "\n" by `replaceWith`
// in the pieces after odd-numbered separators, or with `exclude` in the others.
std::string convertLinebreaksToBr(std::string_view text, std::string_view tagName,
                                  bool exclude = false, std::string_view replaceWith = "<br/>");

// A run of n >= 3 newlines becomes a paragraph break and n - 2 times "<br/>".
std::string replaceNewlines(std::string_view text);

}  // namespace matrix
