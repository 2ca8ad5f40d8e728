/*
 * Turns the HTML of a message into plain text with Markdown-like marks. convert() cuts out the
 * quoted reply, parses the rest with gumbo, lets Walk render the tree and trims the end. Walk
 * keeps a stack of Frames: each gathers the text of one element's children, and once the last
 * child is done the finished text goes to the frame below. Code blocks take another path: their
 * inner HTML is written out, the code tag is cut off by text search and a second parse decodes the
 * character references. The tree walks use stacks of their own, so deep nesting does not use up
 * the C++ stack.
 */
#include "matrix/src/utils/html_to_text.hpp"

#include <glib.h>
#include <gumbo.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "matrix/src/utils/matrix_id_string_extension.hpp"

namespace matrix {
namespace {

// One gumbo parse whose memory is released block by block when it ends.
// gumbo_destroy_output frees the tree recursively, one C stack frame per
// nesting level, which a deep enough message overflows; so every block gumbo
// takes is tracked here and freed without walking the tree.
class ParsedHtml {
 public:
  // gumbo does not copy its input: original_tag, which tagName reads for unknown tags, points into
  // html. The buffer must therefore outlive this object, which is why the callers keep it in a
  // local declared before the parse.
  ParsedHtml(std::string_view html, GumboTag context) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &allocate;
    options.deallocator = &deallocate;
    options.userdata = &blocks_;
    options.max_errors = 0;  // nobody reads them
    options.fragment_context = context;
    output_ = gumbo_parse_with_options(&options, html.data(), html.size());
  }
  ~ParsedHtml() {
    for (void* block : blocks_) g_free(block);
  }
  // A copy would free the same blocks a second time.
  ParsedHtml(const ParsedHtml&) = delete;
  ParsedHtml& operator=(const ParsedHtml&) = delete;

  // The parsed fragment's nodes are the children of this element.
  const GumboNode* root() const { return output_->root; }

 private:
  static void* allocate(void* userdata, std::size_t size) {
    // g_malloc returns null for size 0, so one byte is asked for to give each block a pointer of
    // its own. When memory runs out it ends the program, so gumbo never has to deal with null.
    void* block = g_malloc(size == 0 ? 1 : size);
    static_cast<std::unordered_set<void*>*>(userdata)->insert(block);
    return block;
  }
  static void deallocate(void* userdata, void* block) {
    if (block == nullptr) return;
    // A block that gumbo gives back during the parse must leave the set, or the destructor would
    // free it again.
    static_cast<std::unordered_set<void*>*>(userdata)->erase(block);
    g_free(block);
  }

  std::unordered_set<void*> blocks_;
  GumboOutput* output_ = nullptr;
};

// gumbo gives template elements a node type of their own but keeps their data in v.element too, so
// both can be read the same way.
bool isElement(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// White space and CDATA are separate node types that keep their characters in v.text like ordinary
// text. Comments use v.text as well but do not count as text here.
bool isText(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// The node type decides which member of the union v may be read; nullptr stands for a node that
// cannot have children.
const GumboVector* childrenOf(const GumboNode* node) {
  if (isElement(node)) return &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  return nullptr;
}

std::size_t childCount(const GumboNode* node) {
  const GumboVector* children = childrenOf(node);
  return children == nullptr ? 0 : children->length;
}

// index must be below childCount(node): childrenOf gives nullptr for a text node, and nothing is
// checked here.
const GumboNode* childAt(const GumboNode* node, std::size_t index) {
  return static_cast<const GumboNode*>(childrenOf(node)->data[index]);
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = g_ascii_tolower(c);
  return lower;
}

// The lower-cased tag name; gumbo knows only the standard tags by number.
std::string tagName(const GumboNode* node) {
  const GumboElement& element = node->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  // Narrows piece in place from the whole source tag to its name: "<MX-Reply class=x>" becomes
  // "MX-Reply", which is then lower-cased.
  gumbo_tag_from_original_text(&piece);
  return asciiLower(std::string_view(piece.data, piece.length));
}

// No value means the attribute is missing, an empty view that it is there without text; spoilers
// and image texts depend on the difference. The view points into the parse and must not outlive
// it.
std::optional<std::string_view> attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&node->v.element.attributes, name);
  if (found == nullptr) return std::nullopt;
  return std::string_view(found->value);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         g_ascii_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::size_t findIgnoringCase(std::string_view text, std::string_view needle,
                             std::size_t from = 0) {
  // Adding on the left avoids text.size() - needle.size(), which would wrap round to a huge number
  // for a text shorter than the needle.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (startsWithIgnoringCase(text.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

// Counts UTF-16 units, so a character beyond U+FFFF counts twice: "a😀" gives 3. The length of a
// spoiler's bar is measured this way.
std::size_t utf16Length(std::string_view text) {
  glong units = 0;
  gunichar2* converted =
      g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &units, nullptr);
  // g_free accepts null, and afterwards only whether the pointer was null is tested, not what it
  // pointed to.
  g_free(converted);
  // gumbo's text is always valid UTF-8; count bytes should that ever change.
  return converted == nullptr ? text.size() : static_cast<std::size_t>(units);
}

// Builds a new string in one pass, so text that was put in is not searched again; listItems relies
// on this when it replaces "\n" by something that itself starts with "\n". from must not be empty,
// or the search would never move on.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(from, start)) != std::string::npos;
       start = found + from.size()) {
    out.append(text, start, found - start).append(to);
  }
  out.append(text, start);
  text = std::move(out);
}

// All descendant text in document order, without recursion.
std::string textContent(const GumboNode* node) {
  std::string text;
  std::vector<const GumboNode*> pending{node};
  while (!pending.empty()) {
    const GumboNode* current = pending.back();
    pending.pop_back();
    if (isText(current)) text += current->v.text.text;
    // Children go on the stack last to first, so that the first one is taken off next and the text
    // comes out in document order.
    for (std::size_t i = childCount(current); i > 0; --i) pending.push_back(childAt(current, i - 1));
  }
  return text;
}

// Elements that HTML writes without an end tag. innerHtml puts no entry on its stack for them, so
// no closing tag is written either.
bool isVoidElement(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// The parser reads no character references inside these elements, so innerHtml has to write their
// text as it is; escaping would change it.
bool holdsRawText(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// The serialisation rules, not html_escape's: only what the context needs,
// and no-break spaces as "&nbsp;".
void appendEscaped(std::string& out, std::string_view text, bool inAttribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      // The no-break space U+00A0 is the two bytes C2 A0 in UTF-8; the second is skipped, so one
      // reference replaces both.
      out += "&nbsp;";
      ++i;
    } else if (inAttribute && c == '"') {
      out += "&quot;";
    } else if (!inAttribute && c == '<') {
      out += "&lt;";
    } else if (!inAttribute && c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

void appendStartTag(std::string& out, const GumboNode* element) {
  out += '<';
  out += tagName(element);
  const GumboVector& attributes = element->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attributes.data[i]);
    out += ' ';
    // gumbo moves these prefixes out of the name into the namespace, so they are put back here.
    // The plain "xmlns" attribute gets none, as it would otherwise read "xmlns:xmlns".
    switch (attr->attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK: out += "xlink:"; break;
      case GUMBO_ATTR_NAMESPACE_XML: out += "xml:"; break;
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        if (std::strcmp(attr->name, "xmlns") != 0) out += "xmlns:";
        break;
      case GUMBO_ATTR_NAMESPACE_NONE: break;
    }
    out += attr->name;
    out += "=\"";
    appendEscaped(out, attr->value, true);
    out += '"';
  }
  out += '>';
}

// The element's inner HTML as the HTML serialisation writes it, without
// recursion.
std::string innerHtml(const GumboNode* element) {
  std::string out;
  struct Open {
    const GumboNode* node;
    std::size_t next;
  };
  std::vector<Open> open{{element, 0}};
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == childCount(top.node)) {
      // The bottom entry is the element itself, of which only the inside is wanted, so it gets no
      // closing tag.
      if (open.size() > 1) out += "</" + tagName(top.node) + ">";
      open.pop_back();
      continue;
    }
    // Taken out of top before anything is pushed: push_back may move the vector and leave top
    // dangling, while the nodes themselves stay where they are.
    const GumboNode* parent = top.node;
    const GumboNode* child = childAt(parent, top.next++);
    if (isElement(child)) {
      appendStartTag(out, child);
      if (!isVoidElement(child->v.element.tag)) open.push_back({child, 0});
    } else if (child->type == GUMBO_NODE_COMMENT) {
      out += "<!--";
      out += child->v.text.text;
      out += "-->";
    } else if (isText(child)) {
      if (holdsRawText(parent->v.element.tag)) {
        out += child->v.text.text;
      } else {
        appendEscaped(out, child->v.text.text, false);
      }
    }
  }
  return out;
}

// Character references decoded by gumbo's own tokenizer: a fragment in a
// "textarea" reads as text with references, and with every "<" written as a
// reference nothing in it can read as a tag.
std::string decodeCharacterReferences(std::string_view text) {
  // Without "&" there is nothing to decode and the parse is spared. Decoding happens once:
  // "&amp;lt;" gives "&lt;" and not "<".
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string escaped(text);
  replaceAll(escaped, "<", "&lt;");
  const ParsedHtml parsed(escaped, GUMBO_TAG_TEXTAREA);
  return textContent(parsed.root());
}

// text must not be empty, since front() and back() are undefined then; preContent tests that
// first. "x" becomes "\nx\n", while a lone "\n" stays as it is, being both the first and the last
// character.
void ensureSurroundingLineBreaks(std::string& text) {
  if (text.front() != '\n') text.insert(text.begin(), '\n');
  if (text.back() != '\n') text += '\n';
}

bool isWordChar(char c) { return g_ascii_isalnum(c) || c == '_'; }

// The first "language-" followed by word characters, the way fenced code
// blocks mark their language in a class.
std::string languageIn(std::string_view attributes) {
  constexpr std::string_view marker = "language-";
  for (std::size_t at = findIgnoringCase(attributes, marker); at != std::string_view::npos;
       at = findIgnoringCase(attributes, marker, at + 1)) {
    // The name ends at the first character that is no ASCII letter, digit or underscore, so
    // "language-c++" gives "c". A marker with no such character after it is passed over and the
    // search goes on.
    std::size_t end = at + marker.size();
    while (end < attributes.size() && isWordChar(attributes[end])) ++end;
    if (end > at + marker.size()) {
      return std::string(attributes.substr(at + marker.size(), end - at - marker.size()));
    }
  }
  return {};
}

// The code tag is looked for in the written-out HTML and must come first in the element.
// <pre><code class="language-cpp">a &lt; b</code></pre> gives "cpp\na < b\n"; render() adds the
// fences, so the language ends up right behind the opening one.
std::string preContent(const GumboNode* pre) {
  const std::string inner = innerHtml(pre);
  const std::string_view view(inner);
  constexpr std::string_view codeOpen = "<code";
  constexpr std::string_view codeClose = "</code>";
  const std::size_t tagEnd = view.find('>');
  if (startsWithIgnoringCase(view, codeOpen) && tagEnd != std::string_view::npos) {
    const std::string_view attributes = view.substr(codeOpen.size(), tagEnd - codeOpen.size());
    std::string_view code = view.substr(tagEnd + 1);
    if (code.size() >= codeClose.size() &&
        startsWithIgnoringCase(code.substr(code.size() - codeClose.size()), codeClose)) {
      code.remove_suffix(codeClose.size());
    }
    std::string text = decodeCharacterReferences(code);
    if (!text.empty()) ensureSurroundingLineBreaks(text);
    return languageIn(attributes) + text;
  }
  std::string text = decodeCharacterReferences(view);
  if (!text.empty()) ensureSurroundingLineBreaks(text);
  return text;
}

// Puts the mark at the start and after each line break: "a\nb" becomes "> a\n> b\n". The final
// break keeps text that follows the quote off its last line.
std::string quoteLines(std::string_view text) {
  std::string quoted = "> ";
  for (const char c : text) {
    quoted += c;
    if (c == '\n') quoted += "> ";
  }
  return quoted + "\n";
}

// "^[0-9]+$", read as a number; a start too large to count from counts from 1
// like any other that is not a number.
std::int64_t listStart(const GumboNode* list, std::size_t itemCount) {
  const auto start = attribute(list, "start");
  if (!start || start->empty()) return 1;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(start->data(), start->data() + start->size(), value);
  // from_chars stops at the first character that is no digit, so comparing end rejects "3a". It
  // accepts a leading minus, which is why that is tested separately; a leading plus it refuses
  // itself.
  if (error != std::errc{} || end != start->data() + start->size() || (*start)[0] == '-') return 1;
  const auto last = static_cast<std::int64_t>(itemCount == 0 ? 0 : itemCount - 1);
  // listItems adds up to itemCount - 1 to the start, and that sum must fit in 64 bits. With three
  // items the largest start accepted is the maximum less 2.
  if (value > std::numeric_limits<std::int64_t>::max() - last) {
    return 1;
  }
  return value;
}

// depth is 0 for an outermost list. It sets an indent of four spaces a level and picks the bullet,
// which repeats after four levels.
std::string listItems(const GumboNode* list, bool ordered, std::size_t depth,
                      const std::vector<std::string>& items) {
  static constexpr std::array<std::string_view, 4> bullets = {"•", "◦", "▪", "‣"};
  const std::string indent(4 * depth, ' ');
  // Later lines of an item stand two columns right of its marker. A nested list is part of the
  // item's text and already has its own indent, so inside an outermost item its lines start after
  // 4 + 2 = 6 spaces.
  const std::string continuation = "\n" + indent + "  ";
  const std::int64_t start = ordered ? listStart(list, items.size()) : 0;
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += indent;
    if (ordered) {
      out += std::to_string(start + static_cast<std::int64_t>(i)) + ". ";
    } else {
      out += bullets[depth % 4];
      out += ' ';
    }
    std::string item = items[i];
    replaceAll(item, "\n", continuation);
    out += item;
  }
  return out;
}

// Walk starts a new line before these tags unless the text so far is empty or already ends with a
// line break. P is not among them, as paragraphs are parted by their own rule, and HR brings its
// own breaks.
bool isBlockTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
    case GUMBO_TAG_PRE:
      return true;
    default:
      return false;
  }
}

// An element whose children are being rendered. The walk keeps these on its
// own stack instead of the C++ one.
struct Frame {
  // Tells finish() what to do with the gathered children: leave them, put them between prefix and
  // suffix, mark each line as a quote, hide them if the span is a spoiler, or lay them out as a
  // list.
  enum class Kind { Plain, Wrapped, Blockquote, Span, UnorderedList, OrderedList };

  Frame(const GumboNode* node, Kind kind, std::size_t depth, std::string prefix = {},
        std::string suffix = {})
      : node(node), kind(kind), depth(depth), prefix(std::move(prefix)), suffix(std::move(suffix)) {}

  const GumboNode* node;
  Kind kind;
  std::size_t depth;  // the list depth the children are rendered with
  std::string prefix, suffix;
  // The index of the next child to visit; the frame is done when it equals childCount(node).
  std::size_t next = 0;
  std::string text;                 // the children so far
  std::vector<std::string> items;   // lists: one per kept child
  // Text between elements does not reset this, so two paragraphs with a line break between their
  // tags still get their empty line.
  bool previousElementWasP = false;

  bool collectsItems() const { return kind == Kind::UnorderedList || kind == Kind::OrderedList; }

  // May move the text out of the frame, so it is called once, right before the frame is removed.
  std::string finish() {
    switch (kind) {
      case Kind::Plain: return std::move(text);
      case Kind::Wrapped: return prefix + text + suffix;
      case Kind::Blockquote: return quoteLines(text);
      case Kind::Span: {
        const auto reason = attribute(node, "data-mx-spoiler");
        if (!reason) return std::move(text);
        // A span with the reason "plot" around "abc" becomes "(plot) ███". The bar covers the
        // rendered children, so marks such as "**" inside the span lengthen it as well; an empty
        // reason leaves only the bar.
        std::string hidden = reason->empty() ? "" : "(" + std::string(*reason) + ") ";
        for (std::size_t i = utf16Length(text); i > 0; --i) hidden += "█";
        return hidden;
      }
      case Kind::UnorderedList:
      case Kind::OrderedList:
        // A list's frame holds the depth for its children, one more than the list's own, hence the
        // subtraction: the outermost list has 1 here and is laid out with 0.
        return listItems(node, kind == Kind::OrderedList, depth - 1, items);
    }
    return {};
  }
};

// The top frame is the element being read, and the one below it is waiting for its result. Each
// child given to render() is either delivered at once or gets a frame through open() that is
// delivered when finished; either way it yields one piece, so a list gets one item for each child
// it renders.
class Walk {
 public:
  std::string run(const GumboNode* root) {
    frames_.emplace_back(root, Frame::Kind::Plain, 0);
    std::string result;
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (frame.next == childCount(frame.node)) {
        // The frame must be popped before its text is delivered, because deliver() writes to the
        // top frame, which has to be the parent by then. The root has no parent, so its text is
        // the result.
        std::string rendered = frame.finish();
        frames_.pop_back();
        if (frames_.empty()) {
          result = std::move(rendered);
        } else {
          deliver(std::move(rendered));
        }
        continue;
      }
      const GumboNode* child = childAt(frame.node, frame.next++);
      if (frame.collectsItems()) {
        // Directly inside a list, text and elements other than LI are passed over, so the line
        // breaks between the items make no empty items.
        if (isText(child)) continue;
        if (isElement(child) && child->v.element.tag != GUMBO_TAG_LI) continue;
      } else if (isElement(child)) {
        const GumboTag tag = child->v.element.tag;
        // Paragraphs are parted by an empty line: <p>a</p><p>b</p> gives "a\n\nb". The breaks are
        // added before the second one, so the last paragraph leaves none behind.
        if (tag == GUMBO_TAG_P && frame.previousElementWasP) {
          frame.text += "\n\n";
        } else if (isBlockTag(tag) && !frame.text.empty() && frame.text.back() != '\n') {
          frame.text += '\n';
        }
        frame.previousElementWasP = tag == GUMBO_TAG_P;
      }
      // frame must not be used after this call: open() may grow frames_ and move its elements. The
      // loop fetches the top frame anew each time.
      render(child, frame.depth);
    }
    return result;
  }

 private:
  // Needs an open frame. In a list even an empty piece makes an item, so an empty LI keeps its
  // place in the numbering.
  void deliver(std::string rendered) {
    Frame& parent = frames_.back();
    if (parent.collectsItems()) {
      parent.items.push_back(std::move(rendered));
    } else {
      parent.text += rendered;
    }
  }

  void open(const GumboNode* element, Frame::Kind kind, std::size_t depth, std::string prefix = {},
            std::string suffix = {}) {
    // Beyond the limit an element is reduced to its bare text, without marks. That bounds the
    // stack at kMaxDepth + 1 frames, the root included, and with it how often a piece of text is
    // copied on its way up.
    if (frames_.size() > HtmlToText::kMaxDepth) {
      deliver(textContent(element));
      return;
    }
    frames_.emplace_back(element, kind, depth, std::move(prefix), std::move(suffix));
  }

  // Renders one child of the top frame, or opens a frame for its children.
  void render(const GumboNode* node, std::size_t depth) {
    if (isText(node)) {
      const std::string_view text = node->v.text.text;
      // A text node that is exactly one line break is taken as layout between tags and dropped;
      // other white space is kept.
      if (text != "\n") deliver(std::string(text));
      return;
    }
    if (!isElement(node)) {
      if (childCount(node) > 0) open(node, Frame::Kind::Plain, depth);
      else deliver({});
      return;
    }
    using Kind = Frame::Kind;
    switch (node->v.element.tag) {
      case GUMBO_TAG_EM: case GUMBO_TAG_I:
        return open(node, Kind::Wrapped, depth, "*", "*");
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        return open(node, Kind::Wrapped, depth, "**", "**");
      case GUMBO_TAG_U: case GUMBO_TAG_INS:
        return open(node, Kind::Wrapped, depth, "__", "__");
      case GUMBO_TAG_DEL: case GUMBO_TAG_STRIKE: case GUMBO_TAG_S:
        return open(node, Kind::Wrapped, depth, "~~", "~~");
      case GUMBO_TAG_CODE:
        // Takes the bare text, so elements nested in inline code leave no marks between the
        // backticks.
        return deliver("`" + textContent(node) + "`");
      case GUMBO_TAG_PRE:
        return deliver("```" + preContent(node) + "```\n");
      case GUMBO_TAG_A: {
        const std::string_view href = attribute(node, "href").value_or("");
        // Only the link's text is kept, not its address; the sign in front tells other links from
        // those that point into Matrix.
        const bool matrixLink = startsWithIgnoringCase(href, MatrixIdExtension::permalinkBase) ||
                                startsWithIgnoringCase(href, "matrix:");
        return open(node, Kind::Wrapped, depth, matrixLink ? "" : "🔗");
      }
      case GUMBO_TAG_IMG: {
        // The first attribute that is present wins, even an empty one: with alt="" the image gives
        // no text and title is not tried.
        auto text = attribute(node, "alt");
        if (!text) text = attribute(node, "title");
        if (!text) text = attribute(node, "src");
        return deliver(std::string(text.value_or("")));
      }
      case GUMBO_TAG_BR:
        return deliver("\n");
      case GUMBO_TAG_HR:
        return deliver("\n----------\n");
      case GUMBO_TAG_BLOCKQUOTE:
        return open(node, Kind::Blockquote, depth);
      case GUMBO_TAG_UL:
        return open(node, Kind::UnorderedList, depth + 1);
      case GUMBO_TAG_OL:
        return open(node, Kind::OrderedList, depth + 1);
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: {
        // gumbo numbers H1 to H6 in a row, so H3 gives 2 + 1 = 3 and the prefix "### ".
        const auto level = static_cast<std::size_t>(node->v.element.tag - GUMBO_TAG_H1) + 1;
        return open(node, Kind::Wrapped, depth, std::string(level, '#') + " ", "\n");
      }
      case GUMBO_TAG_SPAN:
        return open(node, Kind::Span, depth);
      case GUMBO_TAG_UNKNOWN:
        // gumbo has no number for this tag, so it is told by its name. withoutReply cuts only from
        // a bare opening tag to a closing one; a reply whose tag has attributes or is never closed
        // gets here and is dropped with its content.
        if (tagName(node) == "mx-reply") return deliver({});
        return open(node, Kind::Plain, depth);
      default:
        return open(node, Kind::Plain, depth);
    }
  }

  std::vector<Frame> frames_;
};

// What a greedy, case-insensitive "<mx-reply>.*</mx-reply>" removes: from the
// first opening tag to the last closing tag after it. Found by two scans, as
// the pattern would backtrack from the end once per opening tag when no
// closing tag follows.
std::string withoutReply(std::string_view html) {
  constexpr std::string_view openTag = "<mx-reply>";
  constexpr std::string_view closeTag = "</mx-reply>";
  const std::size_t begin = findIgnoringCase(html, openTag);
  if (begin == std::string_view::npos) return std::string(html);
  std::size_t end = std::string_view::npos;
  // at starts one past the last place where the closing tag fits and is lowered before each test,
  // so it cannot go below zero. It stops at the end of the opening tag, so the two never overlap.
  // "<mx-reply>a</mx-reply>b</mx-reply>c" leaves "c".
  for (std::size_t at = html.size() >= closeTag.size() ? html.size() - closeTag.size() + 1 : 0;
       at > begin + openTag.size();) {
    --at;
    if (startsWithIgnoringCase(html.substr(at), closeTag)) {
      end = at + closeTag.size();
      break;
    }
  }
  if (end == std::string_view::npos) return std::string(html);
  return std::string(html.substr(0, begin)).append(html.substr(end));
}

// White space as a trim of the end of a text counts it: Unicode spaces and
// separators, NEL and the byte order mark.
std::string_view withoutTrailingSpace(std::string_view text) {
  while (!text.empty()) {
    const char* last = g_utf8_find_prev_char(text.data(), text.data() + text.size());
    if (last == nullptr) break;
    // A broken UTF-8 sequence gives a value that is no space, so trimming stops there and leaves
    // the bytes alone.
    const gunichar c = g_utf8_get_char_validated(last, text.data() + text.size() - last);
    // g_unichar_isspace does not count U+0085, a control character, or U+FEFF, a format character,
    // so both are named here.
    if (!g_unichar_isspace(c) && c != 0x85 && c != 0xFEFF) break;
    text.remove_suffix(static_cast<std::size_t>(text.data() + text.size() - last));
  }
  return text;
}

}  // namespace

std::string HtmlToText::convert(std::string_view html) {
  const std::string source = withoutReply(html);
  const ParsedHtml parsed(source, GUMBO_TAG_DIV);
  std::string text = Walk().run(parsed.root());
  // The view points into text, but only its length is used, and that is known before the string
  // shrinks. Cutting in place saves a copy.
  text.resize(withoutTrailingSpace(text).size());
  return text;
}

std::string HtmlToText::decodeCharacterReferences(std::string_view text) {
  // The namespace must be written out: inside the class the bare name finds this method itself,
  // which would call itself without end.
  return matrix::decodeCharacterReferences(text);
}

}  // namespace matrix
