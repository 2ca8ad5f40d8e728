/*
 * Compares parseJson with the library's own parser on valid text, for sorted and ordered trees,
 * and expects FormatException on malformed text. Two nesting bounds are then probed from both
 * sides. Passing kMaxDocumentNesting refuses the whole text, unless the excess lies inside a
 * "content" or "unsigned" member. Such a member has its own lower bound, kMaxJsonNesting, and
 * going past it leaves a discarded value in that member's place while its neighbours are still
 * read.
 */
#include "matrix/api/utils/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "matrix/api/model/matrix_exception.hpp"
#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Objects nested `levels` deep: {"x":{"x":...{}}}.
std::string nestedObjects(std::size_t levels) {
  std::string text;
  // Counting starts at 1 because the innermost {} is itself a level: 3 gives {"x":{"x":{}}}. The
  // argument must be at least 1, since levels - 1 is unsigned and would wrap at 0.
  for (std::size_t i = 1; i < levels; ++i) text += "{\"x\":";
  text += "{}";
  text.append(levels - 1, '}');
  return text;
}

// A count of 2 gives [[]]; a count of 0 would give empty text, which is not JSON.
std::string nestedLists(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(ParseJson, BuildsTheSameTreeAsTheLibrary) {
  const std::string real =
      tandrel::testing::readFile(tandrel::testing::fixturePath("sync-heavy-incremental.json"));
  EXPECT_EQ(parseJson(real), json::parse(real));
  EXPECT_EQ(parseJson<ordered_json>(real), ordered_json::parse(real));

  // The numbers include the largest unsigned and the smallest signed 64-bit integer, and the
  // escapes include a surrogate pair.
  for (const char* text : {
           R"({"a": 1, "a": 2})",  // the last duplicate wins
           R"([18446744073709551615, -9223372036854775808, 1.5e300, -0.0, true, null])",
           R"({"s": "\u00e9\ud83d\ude00\n\"", "e": {}, "l": [], "n": [[], {}]})",
           R"("top-level text")",
           "42",
       }) {
    EXPECT_EQ(parseJson(text), json::parse(text)) << text;
  }
  // Keys keep their order where the caller asked for it.
  EXPECT_EQ(parseJson<ordered_json>(R"({"b": 1, "a": 2})").begin().key(), "b");
}

TEST(ParseJson, RefusesWhatIsNotJson) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "{'a': 1}", "[1 2]"}) {
    EXPECT_THROW(parseJson(text), FormatException) << text;
    EXPECT_THROW(parseJson<ordered_json>(text), FormatException) << text;
  }
}

TEST(ParseJson, BoundsTheNestingOfTheWholeDocument) {
  EXPECT_NO_THROW(parseJson(nestedLists(kMaxDocumentNesting)));
  EXPECT_NO_THROW(parseJson(nestedObjects(kMaxDocumentNesting)));
  // The first count is just past the bound; the second is deep enough to exhaust the stack of a
  // parser that recursed once per level.
  for (const std::size_t levels : {kMaxDocumentNesting + 1, std::size_t{1'000'000}}) {
    SCOPED_TRACE(levels);
    EXPECT_THROW(parseJson(nestedLists(levels)), FormatException);
    EXPECT_THROW(parseJson(nestedObjects(levels)), FormatException);
    EXPECT_THROW(parseJson<ordered_json>(nestedLists(levels)), FormatException);
  }
  // Unclosed nesting is refused the same way, before the text runs out.
  EXPECT_THROW(parseJson(std::string(1'000'000, '[')), FormatException);
}

TEST(ParseJson, AnEventMemberPastTheDocumentBoundCostsOnlyItself) {
  // Reached at the bound and below it, and a member that is itself at the bound.
  std::string atTheBound = R"({"content": )";
  // The loop starts at 1 because the text already holds one opening, so the inner list begins with
  // kMaxDocumentNesting objects open. That is also the number of closing braces appended below.
  for (std::size_t i = 1; i < kMaxDocumentNesting; ++i) atTheBound += "{\"content\": ";
  atTheBound += nestedLists(10);
  atTheBound.append(kMaxDocumentNesting, '}');
  EXPECT_TRUE(parseJson(atTheBound)["content"].is_discarded());

  for (const std::size_t levels : {kMaxDocumentNesting, std::size_t{1'000'000}}) {
    SCOPED_TRACE(levels);
    // Root, event list, event and content object already add four levels around the lists, so even
    // the smaller count passes the document bound. The reader still has to find where the member
    // ends, as the sender, the next event and next_batch follow it.
    const std::string text = R"({"events": [{"type": "deep", "content": {"x": )" +
                             nestedLists(levels) + R"(}, "sender": "@a:b"}, {"type": "next"}],
                                  "next_batch": "n"})";
    const auto parsed = parseJson(text);
    EXPECT_TRUE(parsed["events"][0]["content"].is_discarded());
    EXPECT_EQ(parsed["events"][0]["sender"], "@a:b");
    EXPECT_EQ(parsed["events"][1], json({{"type", "next"}}));
    EXPECT_EQ(parsed["next_batch"], "n");
    EXPECT_TRUE(parseJson<ordered_json>(text)["events"][0]["content"].is_discarded());
  }
  // Outside any event member it is the whole document's fault.
  EXPECT_THROW(parseJson(R"({"rooms": )" + nestedLists(1'000'000) + "}"), FormatException);
}

TEST(ParseJson, EventMembersNestedTooDeeplyAreLeftDiscarded) {
  const std::string fits = nestedObjects(kMaxJsonNesting);
  const std::string over = nestedObjects(kMaxJsonNesting + 1);
  struct Case {
    std::string text;
    json::json_pointer at;
    bool discarded;
  };
  // The list around fits adds one level, which puts that "unsigned" past the bound, while "other"
  // may nest just as deeply and is kept.
  const Case cases[] = {
      {R"({"content": )" + fits + "}", json::json_pointer("/content"), false},
      {R"({"content": )" + over + "}", json::json_pointer("/content"), true},
      {R"({"unsigned": )" + over + "}", json::json_pointer("/unsigned"), true},
      {R"({"unsigned": [)" + fits + "]}", json::json_pointer("/unsigned"), true},
      {R"({"other": )" + over + "}", json::json_pointer("/other"), false},
      // Only the member itself counts, not what it sits in.
      {R"({"events": [{"content": )" + over + R"(, "type": "t"}]})",
       json::json_pointer("/events/0/content"), true},
      {R"({"events": [{"content": )" + over + R"(, "type": "t"}]})",
       json::json_pointer("/events/0/type"), false},
      // An inner "content" cut first leaves no marker in a kept outer one.
      {R"({"content": {"content": )" + over + "}}", json::json_pointer("/content"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.to_string() + " in " + c.text.substr(0, 40));
    const auto parsed = parseJson(c.text);
    // Looking up with at() throws for an absent key, so a cut member must stay in the tree as a
    // discarded value and not be removed.
    EXPECT_EQ(parsed.at(c.at).is_discarded(), c.discarded);
    EXPECT_EQ(parseJson<ordered_json>(c.text).at(ordered_json::json_pointer(c.at.to_string()))
                  .is_discarded(),
              c.discarded);
  }
}

}  // namespace
}  // namespace matrix
