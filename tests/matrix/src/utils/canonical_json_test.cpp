/*
 * Pins the exact bytes canonicalJson writes and the values it refuses with CanonicalJsonError.
 * Texts are parsed first, so whitespace and escape spelling are already gone, and the tests look
 * at key order, escaping, number range, UTF-8 validity and nesting depth.
 */
#include "matrix/src/utils/canonical_json.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/json_nesting.hpp"

#include <string>
#include <vector>

namespace matrix {
namespace {

using nlohmann::json;

TEST(CanonicalJson, WritesTheCanonicalForm) {
  struct Case {
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {R"({})", R"({})"},
      {R"({"one": 1, "two": "Two"})", R"({"one":1,"two":"Two"})"},
      {R"({"b": "2", "a": "1"})", R"({"a":"1","b":"2"})"},
      {R"({"auth": {"success": true, "mxid": "@john.doe:example.com", "profile": {
           "display_name": "John Doe", "three_pids": [
             {"medium": "email", "address": "john.doe@example.org"},
             {"medium": "msisdn", "address": "123456789"}]}}})",
       R"({"auth":{"mxid":"@john.doe:example.com","profile":{"display_name":"John Doe","three_pids":[{"address":"john.doe@example.org","medium":"email"},{"address":"123456789","medium":"msisdn"}]},"success":true}})"},
      {R"({"a": "日本語"})", R"({"a":"日本語"})"},
      {R"({"本": 2, "日": 1})", R"({"日":1,"本":2})"},
      {R"({"a": "\u65E5"})", R"({"a":"日"})"},
      {R"({"a": null})", R"({"a":null})"},
      {R"({"e": "\ud83d\ude00"})", "{\"e\":\"\xF0\x9F\x98\x80\"}"},
      // Code point order, not UTF-16 order: U+FFFF sorts before U+1F600.
      {R"({"\ud83d\ude00": 1, "\uffff": 2, "z": 3, "Z": 4, "": 5})",
       "{\"\":5,\"Z\":4,\"z\":3,\"\xEF\xBF\xBF\":2,\"\xF0\x9F\x98\x80\":1}"},
      // Only '"', '\\' and control characters are escaped; short forms first.
      {R"({"s": "\u0000 \u001f \b\t\n\f\r \" \\ / \u007f \u00e9"})",
       "{\"s\":\"\\u0000 \\u001f \\b\\t\\n\\f\\r \\\" \\\\ / \x7f \xC3\xA9\"}"},
      {R"([1, -1, 0, 9007199254740991, -9007199254740991, true, false])",
       R"([1,-1,0,9007199254740991,-9007199254740991,true,false])"},
      {R"({"z": [{"b": 1, "a": {"d": [], "c": {}}}]})", R"({"z":[{"a":{"c":{},"d":[]},"b":1}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalJson(json::parse(c.input)), c.output) << c.input;
    // json sorts its keys itself, while ordered_json keeps them as written, so this check shows
    // that canonicalJson does its own sorting.
    EXPECT_EQ(canonicalJson(nlohmann::ordered_json::parse(c.input)), c.output) << c.input;
  }
}

TEST(CanonicalJson, RefusesValuesWithoutCanonicalForm) {
  // 1.0 and 1e3 are refused although whole, because they parse as floating point. Integers end at
  // 2^53 - 1, so 9007199254740992 is one too many. The last value fits only an unsigned 64-bit
  // integer; cast to signed it would become -1 and pass a range check.
  const std::vector<std::string> refused = {
      R"({"a": 1.5})",
      R"({"a": 1.0})",
      R"({"a": 1e3})",
      R"({"a": [1, {"b": -0.0}]})",
      R"({"a": 9007199254740992})",
      R"({"a": -9007199254740992})",
      R"({"a": 18446744073709551615})",
  };
  for (const auto& input : refused) {
    EXPECT_THROW(canonicalJson(json::parse(input)), CanonicalJsonError) << input;
  }
  // Built directly because the parser would reject invalid UTF-8 itself. Both a string value and a
  // key must be checked.
  EXPECT_THROW(canonicalJson(json{{"bad", "\xff\xfe"}}), CanonicalJsonError);
  EXPECT_THROW(canonicalJson(json{{"\xc3", 1}}), CanonicalJsonError);
}

TEST(CanonicalJson, RefusesHostileNestingWithoutExhaustingTheStack) {
  // The parser copes with this depth without recursion, so the refusal has to come from
  // canonicalJson before it descends too far.
  const std::size_t depth = 200'000;
  const json deep = json::parse(std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_THROW(canonicalJson(deep), CanonicalJsonError);

  // The limit is inclusive: exactly kMaxJsonNesting levels still pass.
  std::string ok = std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']');
  EXPECT_EQ(canonicalJson(json::parse(ok)), ok);
}

}  // namespace
}  // namespace matrix
