#include "matrix/src/utils/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <cmark-gfm/chunk.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "matrix/src/utils/html_escape.hpp"
#include "matrix/src/utils/matrix_id_string_extension.hpp"
#include "matrix/src/utils/regex.hpp"

namespace matrix {
namespace {

// Pills, mentions and emotes are looked for only within this many bytes of
// their first character, well beyond a Matrix id (255) or a display-name
// token, so that a long run of sigils without white space costs linear time.
constexpr std::size_t kMaxTokenBytes = 512;

// cmark-gfm pads every row of a table to the width of its header, so a short
// text can ask for millions of cells: a message whose tables are wider or
// hold more cells than these keeps them as the text that was typed.
constexpr std::size_t kMaxTableColumns = 100;
constexpr std::size_t kMaxTableCells = 10000;

// ---------------------------------------------------------------- patterns

// Raw bytes: "\s" and the spelled-out word classes are ASCII, as the rules want.
constexpr Regex::Options kPatternOptions{.raw = true, .optimize = true};

struct Patterns {
  Regex inlineLatex{R"(\$([^\s$]([^\$]*[^\s$])?)\$)", kPatternOptions};
  Regex emote{R"(:(?:([-A-Za-z0-9_]+)~)?([-A-Za-z0-9_]+):)", kPatternOptions};
  Regex pill{R"(([@#!][^\s:]*:(?:[^\s]+\.[A-Za-z0-9_]+|[0-9.]+|\[[a-fA-F0-9:]+\])(?::[0-9]+)?))",
             kPatternOptions};
  Regex mention{R"((@(?:\[[^\]:]+\]|[A-Za-z0-9_]+)(?:#[A-Za-z0-9_]+)?))", kPatternOptions};
};

const Patterns& patterns() {
  static const Patterns instance;
  return instance;
}

// ---------------------------------------------------------------- text helpers

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Stand-ins for characters whose final form depends on where the parser puts
// them. Neither can come from the input: it loses them first.
//
// A "<" that no ">" closes. Left as it is it could still open raw HTML (an
// unclosed comment, a "<div" at a line's end), so it reaches the parser as
// this and the output as "&lt;", in text, code and attributes alike.
constexpr char kLoneLessThan = '\x1E';
// One "<br/>" of a run of blank lines. In text it becomes the tag, in code
// the newline it stands for, so a code block never shows line-break tags.
constexpr char kLineBreak = '\x1F';

// Every "<...>" becomes visible text, and so does every other "<": the only
// raw HTML the parser meets is what our own syntaxes make.
std::string escapeAngleBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t open = text.find('<', position);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('>', open + 1);
    out.append(text.substr(position, open - position));
    if (close == std::string_view::npos) {
      out += kLoneLessThan;
      position = open + 1;
      continue;
    }
    out += "&lt;";
    // "<a <!-- b>" is one pair: the "<" inside it opens nothing either.
    for (const char c : text.substr(open + 1, close - open - 1)) {
      out += c == '<' ? kLoneLessThan : c;
    }
    out += "&gt;";
    position = close + 1;
  }
  out.append(text.substr(std::min(position, text.size())));
  return out;
}

// The input without the stand-ins, which it cannot mean as text anyway.
std::string withoutStandIns(std::string_view text) {
  std::string out(text);
  std::erase_if(out, [](char c) { return c == kLoneLessThan || c == kLineBreak; });
  return out;
}

// Whether a line is blank once the quote markers before it are left out.
bool isBlankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return isSpace(c) || c == '>'; });
}

// The cells of a line that can be a table's delimiter row ("|---|:-:|"),
// seen through quote markers and indentation; 0 for any other line.
std::size_t delimiterRowCells(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && (isSpace(line[at]) || line[at] == '>')) ++at;
  line.remove_prefix(at);
  bool pipe = false;
  std::size_t cells = 0;
  bool inDashes = false;
  for (const char c : line) {
    if (c == '-') {
      if (!inDashes) ++cells;
      inDashes = true;
      continue;
    }
    if (c == '|') {
      pipe = true;
      inDashes = false;
    } else if (c != ':' && !isSpace(c)) {
      return 0;
    }
  }
  return pipe ? cells : 0;
}

// Whether the tables of a text, as cmark-gfm would build them, stay within
// the bounds: each delimiter row's width times the lines of its table,
// counted up to the next blank line, over-estimates the cells.
bool tablesWithinBounds(std::string_view text) {
  std::size_t cells = 0;
  std::size_t columns = 0;  // of the table being counted, 0 outside one
  std::size_t position = 0;
  while (position <= text.size()) {
    // Lines end as cmark-gfm ends them: "\n", "\r\n" or a lone "\r".
    const std::size_t end = std::min(text.find_first_of("\r\n", position), text.size());
    const std::string_view line = text.substr(position, end - position);
    position = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (columns != 0 && isBlankLine(line)) columns = 0;
    if (const auto width = delimiterRowCells(line); width != 0) {
      if (width > kMaxTableColumns) return false;
      columns = width;
      cells += 2 * columns;  // the header and the delimiter row
    } else if (columns != 0) {
      cells += columns;
    }
    if (cells > kMaxTableCells) return false;
  }
  return true;
}

// A pill or mention counts only at the start of its block's inline text or
// after white space or one of these.
bool precedingCharacterAllows(std::string_view inlineText, std::size_t position) {
  if (position == 0) return true;
  const char before = inlineText[position - 1];
  return isSpace(before) || std::string_view(".!?:;(").find(before) != std::string_view::npos;
}

// The link targets that the parser's own safe mode blanks out; the parser
// runs without it because our own syntaxes hand it raw HTML.
bool isDangerousUrl(std::string_view url) {
  const auto startsWith = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (g_ascii_tolower(url[i]) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWith("data:image/png") || startsWith("data:image/gif") ||
      startsWith("data:image/jpeg") || startsWith("data:image/webp")) {
    return false;
  }
  return startsWith("javascript:") || startsWith("vbscript:") || startsWith("file:") ||
         startsWith("data:");
}

// ---------------------------------------------------------------- cmark plumbing

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ExtensionDeleter {
  void operator()(cmark_syntax_extension* extension) const {
    cmark_syntax_extension_free(cmark_get_default_mem_allocator(), extension);
  }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

cmark_node* newNode(cmark_node_type type, std::string_view literal) {
  cmark_node* node = cmark_node_new(type);
  const std::string copy(literal);
  cmark_node_set_literal(node, copy.c_str());
  return node;
}

cmark_node* rawHtml(std::string_view html) { return newNode(CMARK_NODE_HTML_INLINE, html); }
cmark_node* plainText(std::string_view text) { return newNode(CMARK_NODE_TEXT, text); }

std::string_view literalOf(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal == nullptr ? std::string_view() : std::string_view(literal);
}

// The nodes of the given types, in document order, found without recursion.
std::vector<cmark_node*> nodesOf(cmark_node* root, std::initializer_list<cmark_node_type> types) {
  std::vector<cmark_node*> nodes;
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(root));
  for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    if (event != CMARK_EVENT_ENTER) continue;
    if (std::find(types.begin(), types.end(), cmark_node_get_type(node)) != types.end()) {
      nodes.push_back(node);
    }
  }
  return nodes;
}

// The block type for "$$" blocks, made once per process: cmark-gfm hands out
// node types from a global counter.
cmark_node_type mathsBlockType() {
  static const cmark_node_type type = cmark_syntax_extension_add_node(0);
  return type;
}

// ---------------------------------------------------------------- one conversion

struct MathsBlock {
  std::vector<std::string> lines;
  bool closed = false;
};

class Conversion {
 public:
  explicit Conversion(const MarkdownOptions& options) : options_(options) {}

  std::string render(const std::string& input);

 private:
  cmark_syntax_extension* makeExtension();

  // Block maths.
  static cmark_node* openBlock(cmark_syntax_extension* extension, int indented,
                               cmark_parser* parser, cmark_node* parent, unsigned char* input,
                               int length);
  static int continueBlock(cmark_syntax_extension* extension, cmark_parser* parser,
                           unsigned char* input, int length, cmark_node* container);
  static int canContain(cmark_syntax_extension*, cmark_node*, cmark_node_type) { return 0; }
  void replaceMathsBlock(cmark_node* node);

  // Inline syntaxes.
  static cmark_node* matchInline(cmark_syntax_extension* extension, cmark_parser* parser,
                                 cmark_node* parent, unsigned char character,
                                 cmark_inline_parser* inlineParser);
  static delimiter* closeSpoiler(cmark_syntax_extension* extension, cmark_parser* parser,
                                 cmark_inline_parser* inlineParser, delimiter* opener,
                                 delimiter* closer);
  cmark_node* inlineLatex(std::string_view text, std::size_t position, cmark_inline_parser* ip);
  cmark_node* emote(std::string_view text, std::size_t position, cmark_inline_parser* ip);
  cmark_node* pillOrMention(std::string_view text, std::size_t position, cmark_inline_parser* ip);
  static cmark_node* spoilerDelimiter(cmark_inline_parser* ip);
  static void pillRoomIds(cmark_node* text);
  static void placeLineBreaks(cmark_node* node);
  std::optional<std::string> emoteUrl(std::string_view pack, std::string_view code);
  // Calls a caller's operation; what it throws is kept for after the parse,
  // since an exception must not unwind through cmark-gfm's C frames.
  template <typename Operation>
  auto guarded(Operation&& operation) -> decltype(operation());

  static Conversion& of(cmark_syntax_extension* extension) {
    return *static_cast<Conversion*>(cmark_syntax_extension_get_private(extension));
  }

  const MarkdownOptions& options_;
  std::optional<EmotePacks> packs_;
  bool packsFetched_ = false;
  std::unordered_map<cmark_node*, MathsBlock> mathsBlocks_;
  std::exception_ptr failure_;
};

template <typename Operation>
auto Conversion::guarded(Operation&& operation) -> decltype(operation()) {
  if (failure_) return {};
  try {
    return operation();
  } catch (...) {
    failure_ = std::current_exception();
    return {};
  }
}

cmark_syntax_extension* Conversion::makeExtension() {
  cmark_syntax_extension* extension = cmark_syntax_extension_new("matrix");
  cmark_syntax_extension_set_private(extension, this, nullptr);
  cmark_syntax_extension_set_open_block_func(extension, &Conversion::openBlock);
  cmark_syntax_extension_set_match_block_func(extension, &Conversion::continueBlock);
  cmark_syntax_extension_set_can_contain_func(extension, &Conversion::canContain);
  cmark_syntax_extension_set_match_inline_func(extension, &Conversion::matchInline);
  cmark_syntax_extension_set_inline_from_delim_func(extension, &Conversion::closeSpoiler);
  cmark_mem* mem = cmark_get_default_mem_allocator();
  cmark_llist* specials = nullptr;
  for (unsigned char c : std::string_view("|:@#$")) {
    specials =
        cmark_llist_append(mem, specials, reinterpret_cast<void*>(static_cast<uintptr_t>(c)));
  }
  cmark_syntax_extension_set_special_inline_chars(extension, specials);
  return extension;
}

std::string Conversion::render(const std::string& input) {
  cmark_gfm_core_extensions_ensure_registered();
  // Raw HTML is let through for our own nodes (pills, emotes, maths, line
  // breaks): escapeAngleBrackets leaves the input none. Dangerous link
  // targets are blanked below.
  const int options = CMARK_OPT_UNSAFE | CMARK_OPT_VALIDATE_UTF8 | CMARK_OPT_FOOTNOTES;
  std::unique_ptr<cmark_syntax_extension, ExtensionDeleter> own(makeExtension());
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(options));
  // Ours first: its inline syntaxes come before those of the extension set.
  cmark_parser_attach_syntax_extension(parser.get(), own.get());
  const bool tables = tablesWithinBounds(input);
  for (const char* name : {"strikethrough", "table", "autolink", "tasklist"}) {
    if (!tables && std::string_view(name) == "table") continue;
    cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser.get(), input.data(), input.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  if (failure_) std::rethrow_exception(failure_);

  // Text nodes split at every special character are merged first, so that
  // room ids are found whole.
  cmark_consolidate_text_nodes(document.get());
  for (cmark_node* node : nodesOf(document.get(), {mathsBlockType(), CMARK_NODE_TEXT,
                                                   CMARK_NODE_LINK, CMARK_NODE_IMAGE})) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == mathsBlockType()) {
      replaceMathsBlock(node);
    } else if (type == CMARK_NODE_TEXT) {
      pillRoomIds(node);
    } else if (const char* url = cmark_node_get_url(node); url != nullptr && isDangerousUrl(url)) {
      cmark_node_set_url(node, "");
    } else if (url != nullptr && std::strchr(url, kLoneLessThan) != nullptr) {
      // Percent-encoded as the "<" it stands for.
      std::string restored(url);
      std::replace(restored.begin(), restored.end(), kLoneLessThan, '<');
      cmark_node_set_url(node, restored.c_str());
    }
  }

  for (cmark_node* node :
       nodesOf(document.get(), {CMARK_NODE_TEXT, CMARK_NODE_CODE, CMARK_NODE_CODE_BLOCK})) {
    placeLineBreaks(node);
  }

  char* html =
      cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string result;
  result.reserve(std::strlen(html));
  for (const char* c = html; *c != '\0'; ++c) {
    if (*c == kLoneLessThan) {
      result += "&lt;";
    } else if (*c != kLineBreak) {
      result += *c;
    }
  }
  cmark_get_default_mem_allocator()->free(html);
  return result;
}

// Text gets the "<br/>" of a run of blank lines, code the newlines it stands for.
void Conversion::placeLineBreaks(cmark_node* node) {
  const std::string_view literal = literalOf(node);
  if (literal.find(kLineBreak) == std::string_view::npos) return;
  if (cmark_node_get_type(node) != CMARK_NODE_TEXT) {
    std::string restored(literal);
    std::replace(restored.begin(), restored.end(), kLineBreak, '\n');
    cmark_node_set_literal(node, restored.c_str());
    return;
  }
  std::size_t done = 0;
  for (std::size_t found = literal.find(kLineBreak); found != std::string_view::npos;
       found = literal.find(kLineBreak, done)) {
    if (found > done) cmark_node_insert_before(node, plainText(literal.substr(done, found - done)));
    cmark_node_insert_before(node, rawHtml("<br/>"));
    done = found + 1;
  }
  if (done < literal.size()) cmark_node_insert_before(node, plainText(literal.substr(done)));
  cmark_node_free(node);
}

// "$$" blocks: from a line starting with "$$" (at most three blanks before)
// to a line ending in "$$", or the end of the input.

std::string_view lineOf(const unsigned char* input, int length, int from) {
  std::string_view line(reinterpret_cast<const char*>(input), static_cast<std::size_t>(length));
  line.remove_prefix(std::min(line.size(), static_cast<std::size_t>(std::max(from, 0))));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The text before the closing "$$" of a line that ends in "$$" and blanks.
std::optional<std::string_view> beforeClosing(std::string_view line) {
  std::string_view end = line;
  while (!end.empty() && isSpace(end.back())) end.remove_suffix(1);
  if (end.size() < 2 || end.substr(end.size() - 2) != "$$") return std::nullopt;
  return end.substr(0, end.size() - 2);
}

void takeLine(cmark_parser* parser, const unsigned char* input, int length) {
  const std::string_view rest = lineOf(input, length, cmark_parser_get_offset(parser));
  cmark_parser_advance_offset(parser, reinterpret_cast<const char*>(input),
                              static_cast<int>(rest.size()), 0);
}

cmark_node* Conversion::openBlock(cmark_syntax_extension* extension, int indented,
                                  cmark_parser* parser, cmark_node* parent, unsigned char* input,
                                  int length) {
  if (indented || cmark_node_get_type(parent) == mathsBlockType()) return nullptr;
  const int offset = cmark_parser_get_offset(parser);
  const int first = cmark_parser_get_first_nonspace(parser);
  if (first + 1 >= length || input[first] != '$' || input[first + 1] != '$') return nullptr;
  for (int i = offset; i < first; ++i) {
    if (input[i] != ' ') return nullptr;  // blanks only, no tabs
  }

  cmark_node* node = cmark_parser_add_child(parser, parent, mathsBlockType(),
                                            cmark_parser_get_first_nonspace_column(parser));
  cmark_node_set_syntax_extension(node, extension);
  MathsBlock& block = of(extension).mathsBlocks_[node];
  const std::string_view line = lineOf(input, length, first);
  const auto before = beforeClosing(line);
  if (before && !trim(*before).empty()) {
    block.lines.emplace_back(*before);
    block.closed = true;
  } else {
    block.lines.emplace_back(line);
  }
  takeLine(parser, input, length);
  return node;
}

int Conversion::continueBlock(cmark_syntax_extension* extension, cmark_parser* parser,
                              unsigned char* input, int length, cmark_node* container) {
  if (cmark_node_get_type(container) != mathsBlockType()) return 0;
  MathsBlock& block = of(extension).mathsBlocks_[container];
  if (block.closed) return 0;
  const std::string_view line = lineOf(input, length, cmark_parser_get_offset(parser));
  if (const auto before = beforeClosing(line)) {
    block.lines.emplace_back(*before);
    block.closed = true;
  } else {
    block.lines.emplace_back(line);
  }
  takeLine(parser, input, length);
  return 1;
}

void Conversion::replaceMathsBlock(cmark_node* node) {
  const MathsBlock& block = mathsBlocks_[node];
  std::string joined;
  for (std::size_t i = 0; i < block.lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += block.lines[i];
  }
  std::replace(joined.begin(), joined.end(), kLineBreak, '\n');
  std::string_view formula = trim(joined);
  formula.remove_prefix(std::min<std::size_t>(2, formula.size()));
  formula = trim(formula);
  cmark_node* html =
      newNode(CMARK_NODE_HTML_BLOCK, "<div data-mx-maths=\"" + htmlAttributeEscaped(formula) +
                                         "\">\n<pre><code>" + htmlTextEscaped(formula) +
                                         "</code></pre></div>");
  cmark_node_replace(node, html);
  cmark_node_free(node);
}

// Inline syntaxes, at the character that starts them.

std::string_view subjectOf(cmark_inline_parser* ip) {
  const cmark_chunk* chunk = cmark_inline_parser_get_chunk(ip);
  return std::string_view(reinterpret_cast<const char*>(chunk->data),
                          static_cast<std::size_t>(chunk->len));
}

cmark_node* consume(cmark_inline_parser* ip, std::size_t position, std::size_t length,
                    cmark_node* node) {
  cmark_inline_parser_set_offset(ip, static_cast<int>(position + length));
  return node;
}

cmark_node* Conversion::matchInline(cmark_syntax_extension* extension, cmark_parser*, cmark_node*,
                                    unsigned char character, cmark_inline_parser* ip) {
  Conversion& self = of(extension);
  const std::string_view text = subjectOf(ip);
  const auto position = static_cast<std::size_t>(cmark_inline_parser_get_offset(ip));
  switch (character) {
    case '|':
      return spoilerDelimiter(ip);
    case ':':
      return self.emote(text, position, ip);
    case '@':
    case '#':
      return self.pillOrMention(text, position, ip);
    case '$':
      return self.inlineLatex(text, position, ip);
    default:
      return nullptr;
  }
}

cmark_node* Conversion::inlineLatex(std::string_view text, std::size_t position,
                                    cmark_inline_parser* ip) {
  const auto match = patterns().inlineLatex.matchAt(text, position);
  if (!match) return nullptr;
  const std::string_view formula = match->group(1);
  return consume(ip, position, match->length(),
                 rawHtml("<span data-mx-maths=\"" + htmlAttributeEscaped(formula) + "\"><code>" +
                         htmlTextEscaped(formula) + "</code></span>"));
}

std::optional<std::string> Conversion::emoteUrl(std::string_view pack, std::string_view code) {
  if (!packsFetched_) {
    packsFetched_ = true;
    if (options_.getEmotePacks) packs_ = guarded(options_.getEmotePacks);
  }
  if (!packs_) return std::nullopt;
  for (const auto& [name, emotes] : *packs_) {
    if (!pack.empty() && name != pack) continue;
    for (const auto& [emoteCode, url] : emotes) {
      if (emoteCode == code) return url;
    }
    if (!pack.empty()) break;
  }
  return std::nullopt;
}

cmark_node* Conversion::emote(std::string_view text, std::size_t position,
                              cmark_inline_parser* ip) {
  const auto match = patterns().emote.matchAt(
      text.substr(0, std::min(text.size(), position + kMaxTokenBytes)), position);
  if (!match) return nullptr;
  const std::string_view code = match->group(2);
  const auto url = emoteUrl(match->group(1), code);
  if (!url) return consume(ip, position, match->length(), plainText(match->group(0)));
  const std::string alt = htmlAttributeEscaped(":" + std::string(code) + ":");
  return consume(
      ip, position, match->length(),
      rawHtml("<img data-mx-emoticon=\"\" src=\"" + htmlAttributeEscaped(*url) + "\" alt=\"" + alt +
              "\" title=\"" + alt + "\" height=\"32\" vertical-align=\"middle\" />"));
}

std::string pillHtml(std::string_view linkText, std::string_view target) {
  return "<a href=\"" +
         htmlAttributeEscaped(std::string(MatrixIdExtension::permalinkBase) + std::string(target)) +
         "\">" + htmlTextEscaped(linkText) + "</a>";
}

cmark_node* Conversion::pillOrMention(std::string_view text, std::size_t position,
                                      cmark_inline_parser* ip) {
  const std::string_view window = text.substr(0, std::min(text.size(), position + kMaxTokenBytes));
  const bool allowed = precedingCharacterAllows(text, position);
  if (const auto pill = patterns().pill.matchAt(window, position)) {
    const std::string_view id = pill->group(0);
    return consume(ip, position, pill->length(),
                   allowed ? rawHtml(pillHtml(id, id)) : plainText(id));
  }
  if (text[position] != '@') return nullptr;
  const auto mention = patterns().mention.matchAt(window, position);
  if (!mention) return nullptr;
  const std::string token(mention->group(0));
  std::optional<std::string> userId;
  if (allowed && options_.getMention) {
    userId = guarded([&] { return options_.getMention(token); });
  }
  return consume(ip, position, mention->length(),
                 userId ? rawHtml(pillHtml(token, *userId)) : plainText(token));
}

// Room ids start with "!", which the parser takes for itself (images), so
// they are found in the text nodes once parsing is done.
void Conversion::pillRoomIds(cmark_node* node) {
  const std::string literal(literalOf(node));
  if (literal.find('!') == std::string::npos) return;
  // At the start of this text node the character before is the parser's:
  // a line break, nothing at the start of a block, or markup.
  cmark_node* previous = cmark_node_previous(node);
  const bool startAllowed =
      previous == nullptr ? (cmark_node_get_type(cmark_node_parent(node)) & CMARK_NODE_TYPE_MASK) ==
                                CMARK_NODE_TYPE_BLOCK
                          : cmark_node_get_type(previous) == CMARK_NODE_SOFTBREAK ||
                                cmark_node_get_type(previous) == CMARK_NODE_LINEBREAK;
  std::size_t done = 0;  // up to here the literal is emitted or kept
  std::size_t position = literal.find('!');
  bool changed = false;
  while (position != std::string::npos) {
    const std::string_view window = std::string_view(literal).substr(
        0, std::min(literal.size(), position + kMaxTokenBytes));
    const auto pill = patterns().pill.matchAt(window, position);
    if (!pill) {
      position = literal.find('!', position + 1);
      continue;
    }
    const bool allowed = position == 0 ? startAllowed : precedingCharacterAllows(literal, position);
    if (allowed) {
      if (position > done) {
        cmark_node_insert_before(
            node, plainText(std::string_view(literal).substr(done, position - done)));
      }
      cmark_node_insert_before(node, rawHtml(pillHtml(pill->group(0), pill->group(0))));
      done = position + pill->length();
      changed = true;
    }
    position = literal.find('!', position + pill->length());
  }
  if (!changed) return;
  if (done < literal.size()) {
    cmark_node_insert_before(node, plainText(std::string_view(literal).substr(done)));
  }
  cmark_node_free(node);
}

// "||" spoilers: delimiter runs of exactly two, paired like "_" emphasis.
cmark_node* Conversion::spoilerDelimiter(cmark_inline_parser* ip) {
  int leftFlanking = 0;
  int rightFlanking = 0;
  int punctuationBefore = 0;
  int punctuationAfter = 0;
  const int count = cmark_inline_parser_scan_delimiters(
      ip, INT_MAX, '|', &leftFlanking, &rightFlanking, &punctuationBefore, &punctuationAfter);
  cmark_node* node = plainText(std::string(static_cast<std::size_t>(count), '|'));
  const bool canOpen = leftFlanking && (!rightFlanking || punctuationBefore);
  const bool canClose = rightFlanking && (!leftFlanking || punctuationAfter);
  if (count == 2 && (canOpen || canClose)) {
    cmark_inline_parser_push_delimiter(ip, '|', canOpen, canClose, node);
  }
  return node;
}

delimiter* Conversion::closeSpoiler(cmark_syntax_extension*, cmark_parser*, cmark_inline_parser* ip,
                                    delimiter* opener, delimiter* closer) {
  delimiter* const after = closer->next;
  cmark_node* const open = opener->inl_text;
  cmark_node* const close = closer->inl_text;

  // The reason is the leading plain text up to its first "|", when that "|"
  // is not the text's first character. The parser splits text at "|", so
  // the leading text nodes are read as one.
  std::string leading;
  cmark_node* first = cmark_node_next(open);
  cmark_node* node = first;
  std::optional<std::size_t> bar;
  cmark_node* barNode = nullptr;
  for (; node != close && cmark_node_get_type(node) == CMARK_NODE_TEXT;
       node = cmark_node_next(node)) {
    const std::string_view literal = literalOf(node);
    const std::size_t found = literal.find('|');
    if (found != std::string_view::npos) {
      bar = leading.size() + found;
      barNode = node;
      leading.append(literal.substr(0, found));
      break;
    }
    leading.append(literal);
  }

  std::string reason;
  if (bar && *bar > 0) {
    reason = leading;
    const std::string_view barLiteral = literalOf(barNode);
    const std::string remainder(barLiteral.substr(barLiteral.find('|') + 1));
    for (cmark_node* taken = first; taken != barNode;) {
      cmark_node* next = cmark_node_next(taken);
      cmark_node_free(taken);
      taken = next;
    }
    if (!remainder.empty()) cmark_node_insert_before(barNode, plainText(remainder));
    cmark_node_free(barNode);
  }

  cmark_node_insert_before(
      open, rawHtml("<span data-mx-spoiler=\"" + htmlAttributeEscaped(reason) + "\">"));
  cmark_node_free(open);
  cmark_node_insert_before(close, rawHtml("</span>"));
  cmark_node_free(close);

  for (delimiter* d = closer; d != nullptr && d != opener;) {
    delimiter* previous = d->previous;
    cmark_inline_parser_remove_delimiter(ip, d);
    d = previous;
  }
  cmark_inline_parser_remove_delimiter(ip, opener);
  return after;
}

// ---------------------------------------------------------------- post-processing

bool holdsClosingBlockTag(std::string_view html) {
  static constexpr std::array<std::string_view, 12> tags = {
      "</table>", "</pre>", "</ol>", "</ul>", "</h1>",         "</h2>",
      "</h3>",    "</h4>",  "</h5>", "</h6>", "</blockquote>", "</div>"};
  return std::any_of(tags.begin(), tags.end(), [&](std::string_view tag) {
    return html.find(tag) != std::string_view::npos;
  });
}

std::string replaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (std::size_t found = text.find(what); found != std::string_view::npos;
       found = text.find(what, position)) {
    out.append(text.substr(position, found - position));
    out.append(with);
    position = found + what.size();
  }
  out.append(text.substr(position));
  return out;
}

// The fence a line opens or closes ("```" or "~~~", three or more), seen
// through the quote and list markers and indentation before it.
std::string_view fenceOf(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() &&
         (line[at] == ' ' || line[at] == '\t' || line[at] == '>' || line[at] == '-' ||
          line[at] == '*' || line[at] == '+' || (line[at] >= '0' && line[at] <= '9') ||
          line[at] == '.' || line[at] == ')')) {
    ++at;
  }
  if (at >= line.size() || (line[at] != '`' && line[at] != '~')) return {};
  std::size_t end = at;
  while (end < line.size() && line[end] == line[at]) ++end;
  return end - at >= 3 ? line.substr(at, end - at) : std::string_view();
}

// replaceNewlines with kLineBreak for "<br/>", put after the indentation of
// the line that follows the run, so that an indented code block goes on. A
// run inside a fenced code block is left as it is.
std::string markLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view openFence;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t lineEnd = std::min(text.find('\n', position), text.size());
    const std::string_view line = text.substr(position, lineEnd - position);
    if (const auto fence = fenceOf(line); !fence.empty()) {
      if (openFence.empty()) {
        openFence = fence;
      } else if (fence.front() == openFence.front() && fence.size() >= openFence.size()) {
        openFence = {};
      }
    }
    out.append(line);
    position = lineEnd;
    std::size_t run = 0;
    while (position < text.size() && text[position] == '\n') {
      ++run;
      ++position;
    }
    if (run < 3 || !openFence.empty()) {
      out.append(run, '\n');
      continue;
    }
    out += "\n\n";
    while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) {
      out += text[position++];
    }
    out.append(run - 2, kLineBreak);
  }
  return out;
}

}  // namespace

std::string replaceNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    if (text[position] != '\n') {
      out += text[position++];
      continue;
    }
    std::size_t run = 0;
    while (position < text.size() && text[position] == '\n') {
      ++run;
      ++position;
    }
    if (run < 3) {
      out.append(run, '\n');
      continue;
    }
    out += "\n\n";
    for (std::size_t i = 2; i < run; ++i) out += "<br/>";
  }
  return out;
}

std::string convertLinebreaksToBr(std::string_view text, std::string_view tagName, bool exclude,
                                  std::string_view replaceWith) {
  const std::string separator = std::string(tagName) + ">";
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (std::size_t piece = 0;; ++piece) {
    const std::size_t found = text.find(separator, position);
    const std::string_view part = text.substr(
        position, found == std::string_view::npos ? std::string_view::npos : found - position);
    const bool change = exclude ? piece % 2 == 0 : piece % 2 == 1;
    out += change ? replaceAll(part, "\n", replaceWith) : std::string(part);
    if (found == std::string_view::npos) break;
    out += separator;
    position = found + separator.size();
  }
  return out;
}

std::string markdown(std::string_view text, bool convertLinebreaks,
                     const MarkdownOptions& options) {
  if (text.size() > kMarkdownInputBudget) {
    const std::string escaped = htmlAttributeEscaped(trim(text));
    return convertLinebreaks ? replaceAll(escaped, "\n", "<br/>") : escaped;
  }
  const std::string input = markLineBreaks(escapeAngleBrackets(withoutStandIns(text)));
  std::string html = Conversion(options).render(input) + "\n";

  const std::size_t firstParagraph = html.find("<p>");
  const bool stripParagraphs = (firstParagraph == std::string::npos ||
                                html.find("<p>", firstParagraph + 3) == std::string::npos) &&
                               !holdsClosingBlockTag(html);

  std::string_view trimmed = trim(html);
  while (trimmed.size() >= 6 && trimmed.substr(trimmed.size() - 6) == "<br />") {
    trimmed.remove_suffix(6);
  }
  std::string result(trimmed);

  if (convertLinebreaks) {
    result = convertLinebreaksToBr(result, "p");
    result = convertLinebreaksToBr(result, "pre", true, "");
  }
  if (stripParagraphs) result = replaceAll(replaceAll(result, "<p>", ""), "</p>", "");
  return result;
}

}  // namespace matrix
