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
    std::string input;
    for (int i = 0; i < 100000; ++i) input += piece;
    EXPECT_FALSE(markdown(input, true, options).empty()) << piece;
  }
}

}  // namespace
}  // namespace matrix
