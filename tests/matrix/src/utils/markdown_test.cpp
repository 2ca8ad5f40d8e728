#include "matrix/src/utils/markdown.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace matrix {
namespace {

// Two packs sharing a code, so that the order of the packs shows.
EmotePacks packs() {
  return {{"user", {{"smile", "mxc://a/smile"}}},
          {"room", {{"smile", "mxc://b/smile"}, {"cat", "mxc://b/cat\"x"}}}};
}

MarkdownOptions roomOptions() {
  MarkdownOptions options;
  options.getEmotePacks = [] { return std::optional<EmotePacks>(packs()); };
  options.getMention = [](const std::string& token) -> std::optional<std::string> {
    if (token == "@alice" || token == "@[Bob Smith]#12") return "@a&b:example.org";
    return std::nullopt;
  };
  return options;
}

std::string img(const std::string& url, const std::string& code) {
  return "<img data-mx-emoticon=\"\" src=\"" + url + "\" alt=\":" + code + ":\" title=\":" + code +
         ":\" height=\"32\" vertical-align=\"middle\" />";
}

std::string link(const std::string& target, const std::string& text) {
  return "<a href=\"https://matrix.to/#/" + target + "\">" + text + "</a>";
}

struct Case {
  std::string markdown;
  std::string html;
};

TEST(MarkdownTest, RendersMessagesWithLineBreaks) {
  const std::string mentionTarget = "@a&amp;b:example.org";
  const std::vector<Case> cases = {
      {"hello", "hello"},
      {"<b>bold</b> & a <", "&lt;b&gt;bold&lt;/b&gt; &amp; a &lt;"},
      {"a\nb", "a<br/>b"},
      {"a\n\nb", "<p>a</p><p>b</p>"},
      {"a\n\n\n\nb", "<p>a</p><p><br/><br/>b</p>"},
      {"  a  ", "a"},
      // The closing tag of the preformatted block keeps the paragraph tags.
      {"```\nx\ny\n```\ntext", "<pre><code>x\ny\n</code></pre><p>text</p>"},
      {"# Title\ntext", "<h1>Title</h1><p>text</p>"},
      {"~~gone~~ ~too~", "<del>gone</del> <del>too</del>"},
      {"[x](javascript:alert(1)) [y](https://ok.example)",
       "<a href=\"\">x</a> <a href=\"https://ok.example\">y</a>"},

      // Maths: blocks, one-line blocks, blocks inside quotes, inline; the
      // attribute and the text are escaped differently.
      {"$$\nx^2\n$$", "<div data-mx-maths=\"x^2\"><pre><code>x^2</code></pre></div>"},
      {"   $$a+b$$  ", "<div data-mx-maths=\"a+b\"><pre><code>a+b</code></pre></div>"},
      {"text\n$$\nx\n$$", "<p>text</p><div data-mx-maths=\"x\"><pre><code>x</code></pre></div>"},
      {"> $$\n> a\n> $$\nafter",
       "<blockquote><div data-mx-maths=\"a\"><pre><code>a</code></pre></div></blockquote>"
       "<p>after</p>"},
      {"    $$a$$", "<pre><code>$$a$$\n</code></pre>"},
      {"the $a/b \"c\"$ and $ y$",
       "the <span data-mx-maths=\"a/b &quot;c&quot;\"><code>a&#47;b &quot;c&quot;</code></span>"
       " and $ y$"},
      {"`$x$` \\$y$", "<code>$x$</code> $y$"},

      // Spoilers.
      {"||secret||", "<span data-mx-spoiler=\"\">secret</span>"},
      {"||why \"so\"|secret *stuff*||",
       "<span data-mx-spoiler=\"why &quot;so&quot;\">secret <em>stuff</em></span>"},
      {"||*why*|secret||", "<span data-mx-spoiler=\"\"><em>why</em>|secret</span>"},
      {"||a **b**||", "<span data-mx-spoiler=\"\">a <strong>b</strong></span>"},
      {"a||b||c", "a||b||c"},
      // Unmatched markup inside the reason is part of it.
      {"||a *b [c|d||", "<span data-mx-spoiler=\"a *b [c\">d</span>"},

      // Emotes: the first pack with the code, or the named pack.
      {":smile: :room~smile: :room~cat:", img("mxc://a/smile", "smile") + " " +
                                              img("mxc://b/smile", "smile") + " " +
                                              img("mxc://b/cat&quot;x", "cat")},
      {":nope~cat: :zzz: a:b:c", ":nope~cat: :zzz: a:b:c"},

      // Pills, with the preceding-character rule.
      {"@bob:example.org", link("@bob:example.org", "@bob:example.org")},
      {"hi (#room:example.org) !abc:example.org",
       "hi (" + link("#room:example.org", "#room:example.org") + ") " +
           link("!abc:example.org", "!abc:example.org")},
      {"@o'neil:example.org:8448",
       link("@o'neil:example.org:8448", "@o&#39;neil:example.org:8448")},
      {"@x:[::1] @y:1.2.3.4",
       link("@x:[::1]", "@x:[::1]") + " " + link("@y:1.2.3.4", "@y:1.2.3.4")},
      {"mail me@bob:example.org or x!abc:example.org",
       "mail me@bob:example.org or x!abc:example.org"},
      {"line\n!abc:example.org", "line<br/>" + link("!abc:example.org", "!abc:example.org")},

      // Mentions by display name.
      {"@alice, @[Bob Smith]#12.",
       link(mentionTarget, "@alice") + ", " + link(mentionTarget, "@[Bob Smith]#12") + "."},
      {"x@alice @carol", "x@alice @carol"},
  };
  const MarkdownOptions options = roomOptions();
  for (const auto& [input, html] : cases) {
    EXPECT_EQ(markdown(input, true, options), html) << input;
  }
}

// No "<" of the input opens raw HTML, closed or not, and a run of blank
// lines inside code stays newlines.
TEST(MarkdownTest, LetsNoRawHtmlThroughAndKeepsCodeFreeOfLineBreakTags) {
  const std::vector<Case> cases = {
      {"a <!-- hidden\nsecret", "a &lt;!-- hidden<br/>secret"},
      {"x <div\ny", "x &lt;div<br/>y"},
      {"<script\nalert(1)", "&lt;script<br/>alert(1)"},
      {"<x <!-- y>\nz", "&lt;x &lt;!-- y&gt;<br/>z"},
      {"`a < b` <", "<code>a &lt; b</code> &lt;"},
      {"[l](https://e.example/<x) <http://e.example",
       "<a href=\"https://e.example/%3Cx\">l</a> &lt;<a href=\"http://e.example\">http://e.example</a>"},
      {"```\na\n\n\n\nb\n```", "<pre><code>a\n\n\n\nb\n</code></pre>"},
      {"    a\n\n\n    b", "<pre><code>a\n\n\nb\n</code></pre>"},
      {"- x\n  ```\n  a\n\n\n  b\n  ```", "<ul><li>x<pre><code>a\n\n\nb\n</code></pre></li></ul>"},
      {"$$\na\n\n\nb\n$$", "<div data-mx-maths=\"ab\"><pre><code>a\n\n\nb</code></pre></div>"},
      // The stand-ins the conversion uses cannot be typed.
      {"a\x1e\x1f<b", "a&lt;b"},
      {"a\n\n\nb", "<p>a</p><p><br/>b</p>"},
  };
  const MarkdownOptions options = roomOptions();
  for (const auto& [input, html] : cases) {
    const auto output = markdown(input, true, options);
    EXPECT_EQ(output, html) << input;
    EXPECT_EQ(output.find_first_of("\x1e\x1f"), std::string::npos) << input;
  }
}

// A table too wide, or with too many cells, stays the text that was typed;
// so does a text beyond the input budget.
TEST(MarkdownTest, BoundsTheWorkOfTablesAndLongTexts) {
  const auto table = [](std::size_t columns, std::size_t rows, const std::string& end = "\n") {
    std::string text;
    for (std::size_t i = 0; i < columns; ++i) text += "|a";
    text += end;
    for (std::size_t i = 0; i < columns; ++i) text += "|-";
    text += end;
    for (std::size_t i = 0; i < rows; ++i) text += "|b" + end;
    return text;
  };
  struct TableCase {
    std::size_t columns;
    std::size_t rows;
    bool rendered;
  };
  // cmark-gfm ends a line at "\r\n" and at a lone "\r" too: the bound counts
  // the same rows whichever a peer sends.
  for (const std::string end : {"\n", "\r\n", "\r"}) {
    for (const auto& c : std::vector<TableCase>{
             {2, 3, true}, {100, 2, true}, {101, 2, false}, {10, 998, true}, {10, 999, false}}) {
      const auto html = markdown(table(c.columns, c.rows, end), false);
      EXPECT_EQ(html.find("<table>") != std::string::npos, c.rendered)
          << c.columns << "x" << c.rows << " ending lines with " << (end == "\n" ? "LF" : end == "\r" ? "CR" : "CRLF");
      if (!c.rendered) EXPECT_EQ(html.find("<td"), std::string::npos);
    }
  }
  // Also inside a quote.
  EXPECT_EQ(markdown("> " + table(200, 1), false).find("<table>"), std::string::npos);

  const std::string within(kMarkdownInputBudget - 4, 'x');
  EXPECT_EQ(markdown("**" + within + "**"), "<strong>" + within + "</strong>");
  const std::string beyond(kMarkdownInputBudget, 'x');
  EXPECT_EQ(markdown("**<b>" + beyond + "\nx**  "), "**&lt;b&gt;" + beyond + "<br/>x**");
  EXPECT_EQ(markdown("**" + beyond + "\nx**", false), "**" + beyond + "\nx**");
}

TEST(MarkdownTest, KeepsNewlinesWithoutTheLineBreakFlag) {
  const std::vector<Case> cases = {
      {"a\nb", "a\nb"},
      {"a\n\nb", "<p>a</p>\n<p>b</p>"},
      {"$$\nx\n  y", "<div data-mx-maths=\"x\n  y\">\n<pre><code>x\n  y</code></pre></div>"},
      {"- one\n- two", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>"},
  };
  for (const auto& [input, html] : cases) EXPECT_EQ(markdown(input, false), html) << input;
}

TEST(MarkdownTest, LeavesEmotesAndMentionsAsTypedWithoutRoom) {
  EXPECT_EQ(markdown(":smile: @alice"), ":smile: @alice");

  MarkdownOptions empty;
  empty.getEmotePacks = [] { return std::optional<EmotePacks>(); };
  EXPECT_EQ(markdown(":smile:", true, empty), ":smile:");
}

TEST(MarkdownTest, AsksForThePacksOnceAndOnlyWhenAnEmoteIsTyped) {
  int calls = 0;
  MarkdownOptions options;
  options.getEmotePacks = [&] {
    ++calls;
    return std::optional<EmotePacks>(packs());
  };
  markdown("no emotes here", true, options);
  EXPECT_EQ(calls, 0);
  markdown(":smile: :cat: :nope:", true, options);
  EXPECT_EQ(calls, 1);
}

// What a caller's operation throws reaches the caller of markdown instead of
// unwinding through the parser's C code.
TEST(MarkdownTest, PassesOnWhatTheRoomThrows) {
  MarkdownOptions options;
  options.getMention = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("no members");
  };
  EXPECT_THROW(markdown("hi @alice and @bob", true, options), std::runtime_error);
  options.getEmotePacks = []() -> std::optional<EmotePacks> {
    throw std::runtime_error("no packs");
  };
  EXPECT_THROW(markdown(":smile:", true, options), std::runtime_error);
}

TEST(MarkdownTest, ConvertsLineBreaksByTag) {
  EXPECT_EQ(convertLinebreaksToBr("a\n<p>b\nc</p>\nd", "p"), "a\n<p>b<br/>c</p>\nd");
  // Any closing tag ending in the name counts: the split is by plain text.
  EXPECT_EQ(convertLinebreaksToBr("<p>a</ap>b\nc</p>", "p"), "<p>a</ap>b\nc</p>");
  EXPECT_EQ(convertLinebreaksToBr("a\n<pre>b\nc</pre>\nd", "pre", true, ""), "a<pre>b\nc</pre>d");

  const std::vector<Case> runs = {
      {"a\nb", "a\nb"},
      {"a\n\nb", "a\n\nb"},
      {"a\n\n\nb", "a\n\n<br/>b"},
      {"\n\n\n\n\n", "\n\n<br/><br/><br/>"},
  };
  for (const auto& [input, output] : runs) EXPECT_EQ(replaceNewlines(input), output) << input;
}

// Deep nesting and long runs of the characters that start our own syntaxes:
// no recursion per level anywhere, so none of these may crash.
TEST(MarkdownTest, SurvivesHostileNesting) {
  const MarkdownOptions options = roomOptions();
  for (const std::string piece : {"[", ">", "> ", "- ", "*a", "(@", "@[", "||", ":a", "!", "$a "}) {
    // As long as the converter still parses it.
    std::string input;
    while (input.size() + piece.size() <= kMarkdownInputBudget) input += piece;
    EXPECT_FALSE(markdown(input, true, options).empty()) << piece;
  }
}

}  // namespace
}  // namespace matrix
