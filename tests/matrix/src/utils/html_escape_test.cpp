/*
 * Compares the two HTML escapers on the same inputs, showing where their results agree and where
 * they differ.
 */
#include "matrix/src/utils/html_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace matrix {
namespace {

TEST(HtmlEscapeTest, TextEscapesMoreThanAttributeValues) {
  struct Case {
    std::string input;
    std::string text;
    std::string attribute;
  };
  // An apostrophe or a slash becomes a reference in text but stays as it is in an attribute.
  // "&amp;" is escaped once more, as input counts as not yet escaped.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"a&b", "a&amp;b", "a&amp;b"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;&#47;b&gt;", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"},
      {"it's a/b", "it&#39;s a&#47;b", "it's a/b"},
      {"\xC2\xA0\xF0\x9F\x98\x80", "\xC2\xA0\xF0\x9F\x98\x80", "\xC2\xA0\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlTextEscaped(c.input), c.text) << c.input;
    EXPECT_EQ(htmlAttributeEscaped(c.input), c.attribute) << c.input;
  }
}

}  // namespace
}  // namespace matrix
