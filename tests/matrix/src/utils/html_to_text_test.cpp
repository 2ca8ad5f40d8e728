/*
 * Feeds Matrix HTML to the converter and compares the plain text that comes back, first for
 * ordinary markup and then for extreme nesting. The ordinary cases are a table of inputs and
 * expected outputs, converted on the calling thread. The deep inputs go through a helper that
 * converts on a thread with a small stack, so that recursion crashes the run instead of going
 * unnoticed. The last test pins the exact level at which marks stop being written.
 */
#include "matrix/src/utils/html_to_text.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace matrix {
namespace {

std::string spaces(std::size_t count) { return std::string(count, ' '); }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HtmlToTextTest, ConvertsMatrixHtml) {
  struct Case {
    // A std::string rather than a C string, so that the row with an embedded NUL keeps all three
    // of its bytes.
    std::string html;
    std::string text;
  };
  // Some expected values are worked out. Nested list items are indented by 6, 16, 30 and 48
  // spaces, each step 4 wider than the one before. The largest signed 64-bit start value works for
  // one item, but a second would pass the range, so both are numbered from 1. The emoji takes two
  // UTF-16 units and the accented letter one, which makes three spoiler blocks.
  const std::vector<Case> cases = {
      // Paragraphs, block separation and the dropped line-break text nodes.
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<p>a</p>\n<p>b</p>", "a\n\nb"},
      {"<p>a</p><div>b</div><p>c</p>", "abc"},
      {"x<ul><li>y</li></ul>", "x\n• y"},
      {"x<blockquote>q</blockquote>y", "x\n> q\ny"},
      {"x<h1>T</h1>y", "x\n# T\ny"},
      {"<h2>Title</h2>", "## Title"},
      {"a<hr>b", "a\n----------\nb"},
      {"a<br><br>&nbsp;\n", "a"},
      {"a &amp; b &lt;c&gt;", "a & b <c>"},
      // Bytes that are not text: gumbo drops NUL and replaces broken UTF-8.
      {std::string("a\0b", 3), "ab"},
      {"<span data-mx-spoiler>a\xff</span>\xff", "██\uFFFD"},
      // Inline marks.
      {"<em>a</em><i>b</i><strong>c</strong><b>d</b>", "*a**b***c****d**"},
      {"<u>a</u><ins>b</ins><del>c</del><strike>d</strike><s>e</s>", "__a____b__~~c~~~~d~~~~e~~"},
      {"<code>a<b>b</b> &amp;</code>", "`ab &`"},
      {"<font color=\"red\">plain</font>", "plain"},
      // Lists.
      {"<ul>\n<li>a</li>\n<li>b</li>\n</ul>", "• a\n• b"},
      {"<ul><li>a<ul><li>b</li></ul></li></ul>", "• a\n" + spaces(6) + "◦ b"},
      {"<ul><li>a<ul><li>b<ul><li>c<ul><li>d<ul><li>e</li></ul></li></ul></li></ul></li></ul>"
       "</li></ul>",
       "• a\n" + spaces(6) + "◦ b\n" + spaces(16) + "▪ c\n" + spaces(30) + "‣ d\n" + spaces(48) +
           "• e"},
      {"<ol start=\"3\"><li>a</li><li>b</li></ol>", "3. a\n4. b"},
      {"<ol start=\"x\"><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"<ol start=\"-2\"><li>a</li></ol>", "1. a"},
      {"<ol start=\"3 \"><li>a</li></ol>", "1. a"},
      {"<ol start=\"99999999999999999999\"><li>a</li></ol>", "1. a"},
      {"<ol start=\"9223372036854775807\"><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"<ol start=\"9223372036854775807\"><li>a</li></ol>", "9223372036854775807. a"},
      {"<ol><li>a<br>b</li></ol>", "1. a\n  b"},
      {"<ul><li>a</li>stray<p>para</p><li>b</li></ul>", "• a\n• b"},
      {"<ul><!--c--><li>a</li></ul>", "• \n• a"},
      {"<ul><li><ol><li>a</li></ol></li></ul>", "• " + spaces(4) + "1. a"},
      // Quotes.
      {"<blockquote>a<br>b</blockquote>", "> a\n> b"},
      {"<blockquote>a<blockquote>b</blockquote></blockquote>", "> a\n> > b\n>"},
      // Spoilers count UTF-16 units of their text.
      {"<span data-mx-spoiler=\"plot\">abc</span>", "(plot) ███"},
      {"<span data-mx-spoiler>abc</span>", "███"},
      {"<span data-mx-spoiler=\"\">😀é</span>", "███"},
      {"<span data-mx-color=\"#f00\">abc</span>", "abc"},
      // Code blocks.
      {"<pre><code class=\"language-rust\">fn main() {}\n</code></pre>",
       "```rust\nfn main() {}\n```"},
      {"<pre><CODE CLASS=\"hl LANGUAGE-c_99 x\">int a;</CODE></pre>", "```c_99\nint a;\n```"},
      {"<pre><code class=\"language-\">x</code></pre>", "```\nx\n```"},
      {"<pre><code>a &lt; b &amp;&amp; <b title=\"&quot;\">c</b></code></pre>",
       "```\na < b && <b title=\"\"\">c</b>\n```"},
      {"<pre><code>a</code>b</pre>", "```\na</code>b\n```"},
      {"<pre>x &gt; y<br>z</pre>", "```\nx > y<br>z\n```"},
      {"<pre>\n\nx</pre>", "```\nx\n```"},
      {"<pre></pre>", "``````"},
      {"<pre><code class=\"language-sh\"></code></pre>", "```sh```"},
      // Links: matrix links show their text, others get the link symbol.
      {"<a href=\"https://matrix.to/#/@alice:example.org\">Alice</a>", "Alice"},
      {"<a href=\"HTTPS://MATRIX.TO/#/@alice:example.org\">Alice</a>", "Alice"},
      {"<a href=\"matrix:u/alice:example.org\">Alice</a>", "Alice"},
      {"<a href=\"https://example.org/x\">site</a>", "🔗site"},
      {"<a href=\"https://matrix.to/@alice:example.org\">x</a>", "🔗x"},
      {"<a>x</a>", "🔗x"},
      // Images.
      {"<img alt=\"cat\" title=\"t\" src=\"mxc://x/y\">", "cat"},
      {"<img title=\"t\" src=\"mxc://x/y\">", "t"},
      {"<img src=\"mxc://x/y\">", "mxc://x/y"},
      {"<img alt=\"\" src=\"mxc://x/y\">", ""},
      {"<img>", ""},
      // Reply fallbacks.
      {"<mx-reply><blockquote><a href=\"https://matrix.to/#/!r:x/$e\">In reply to</a> old"
       "</blockquote></mx-reply>new",
       "new"},
      {"<MX-REPLY>a</mx-reply>b<mx-reply>c</Mx-Reply>d", "d"},
      {"a<mx-reply>quoted, never closed", "a"},
      {"a</mx-reply>b<mx-reply>c", "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlToText::convert(c.html), c.text) << c.html;
  }
}

// Runs `convert` on a thread with a small stack, where any recursion per
// nesting level, ours or the parser's, overflows long before 10,000 levels.
std::string convertOnSmallStack(const std::string& html) {
  // Lives in this function's frame and is shared with the thread by pointer, so the function must
  // not return before the join.
  struct Job {
    const std::string* html;
    std::string text;
  } job{&html, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 128 KiB over 10,000 levels is about 13 bytes a level, too little for a call frame. The size
  // has to be set before the thread is created, since it is read then.
  pthread_attr_setstacksize(&attributes, 128 * 1024);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        job->text = HtmlToText::convert(*job->html);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  // Not ASSERT_EQ, which returns without a value and so does not compile in a function that
  // returns a string.
  EXPECT_EQ(started, 0);
  // The join also makes the thread's write to the text visible here. If no thread was started
  // there is no handle to join, and the empty text is returned.
  if (started == 0) pthread_join(thread, nullptr);
  return job.text;
}

TEST(HtmlToTextTest, DeepNestingEndsWithTheTextKept) {
  constexpr std::size_t levels = 10'000;
  struct Case {
    std::string html;
    // Empty means that the exact output is not compared; the loop then checks only that the text
    // survives and the output stays small.
    std::string text;
  };
  const std::vector<Case> cases = {
      {repeated("<div>", levels) + "deep", "deep"},
      // Past the limit only the text is kept, line breaks included.
      {repeated("<div>", levels) + "a<br>b" + repeated("</div>", levels) + "after",
       "abafter"},
      // Elements past the depth limit render as their text, so the quadratic
      // indentation of nested lists stops there too.
      {repeated("<ul><li>", levels) + "deep", ""},
      {repeated("<blockquote>", levels) + "deep", ""},
      {"<pre>" + repeated("<b>", levels) + "x &lt;", "```\n" + repeated("<b>", levels) + "x <" +
                                                         repeated("</b>", levels) + "\n```"},
      {"<code>" + repeated("<i>", levels) + "x", "`x`"},
  };
  for (const auto& c : cases) {
    const std::string text = convertOnSmallStack(c.html);
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text) << c.html.substr(0, 40);
    } else {
      EXPECT_NE(text.find("deep"), std::string::npos) << c.html.substr(0, 40);
      // If the indentation went on growing as in the conversion table, 10,000 list levels would
      // put about 200 million spaces before the text.
      EXPECT_LT(text.size(), 4096u) << c.html.substr(0, 40);
    }
  }
}

TEST(HtmlToTextTest, NestingUpToTheLimitKeepsItsMarks) {
  // At the limit each tag still gives its pair of marks; one level more adds none, but the "x"
  // inside stays. The tags are left open in both inputs, so the closing marks also show that
  // unclosed elements are ended.
  const std::size_t levels = HtmlToText::kMaxDepth;
  EXPECT_EQ(HtmlToText::convert(repeated("<b>", levels) + "x"),
            repeated("**", levels) + "x" + repeated("**", levels));
  EXPECT_EQ(HtmlToText::convert(repeated("<b>", levels + 1) + "x"),
            repeated("**", levels) + "x" + repeated("**", levels));
}

}  // namespace
}  // namespace matrix
