#include "matrix/api/utils/json_members.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_files.hpp"

namespace matrix {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Each member of the object that is the whole text, with its value skipped.
std::optional<Members> members(std::string_view text) {
  Members out;
  const bool read = visitJsonObject(text, [&](std::string_view key, std::size_t at) {
    const std::size_t end = skipJsonValue(text, at);
    if (end != kMalformedJson) out.emplace_back(key, text.substr(at, end - at));
    return end;
  });
  if (!read) return std::nullopt;
  return out;
}

TEST(JsonObjectMembers, FindsEachMemberAsWritten) {
  struct Case {
    std::string text;
    Members expected;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \n{ \t}\r\n", {}},
      {R"({"a":1})", {{R"("a")", "1"}}},
      {R"( { "a" : -1.5e3 , "b":true,"c" :null } )",
       {{R"("a")", "-1.5e3"}, {R"("b")", "true"}, {R"("c")", "null"}}},
      // Brackets and quotes inside texts are not structure.
      {R"({"a":"}{][,:","b":{"x":"\"}"},"c":["]",{"y":"\\"}]})",
       {{R"("a")", R"("}{][,:")"}, {R"("b")", R"({"x":"\"}"})"}, {R"("c")", R"(["]",{"y":"\\"}])"}}},
      // A backslash run before a quote: even ends the text, odd does not.
      {R"({"\\\\":"\\\"\\","k\"ey":[]})", {{R"("\\\\")", R"("\\\"\\")"}, {R"("k\"ey")", "[]"}}},
      // Duplicates are kept as written: the reader decides.
      {R"({"a":1,"a":{"deep":[[[[]]]]}})", {{R"("a")", "1"}, {R"("a")", R"({"deep":[[[[]]]]})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = members(c.text);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.expected);
  }
}

TEST(JsonObjectMembers, RefusesWhatIsNoObjectAtItsOwnLevel) {
  for (const char* text : {
           "", "   ", "[]", "\"text\"", "42", "{", "}", R"({"a":1)", R"({"a":1,})", R"({,"a":1})",
           R"({"a" 1})", R"({"a":})", R"({"a":,"b":1})", R"({a:1})", R"({"a":1 "b":2})",
           R"({"a":"never ends})", R"({"a":{"b":[1,2})", R"({"a":1} x)", R"({"a":1}{})",
           R"({"a\":1})",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(members(text).has_value());
  }
}

// The top level of a real answer: the spans cover the text between the
// separators, and a container's span is the whole container.
TEST(JsonObjectMembers, SplitsARealAnswer) {
  const std::string text =
      tandrel::testing::readFile(tandrel::testing::fixturePath("sync-heavy-limit10.json"));
  const auto top = members(text);
  ASSERT_TRUE(top.has_value());
  const auto tree = nlohmann::json::parse(text);
  ASSERT_EQ(top->size(), tree.size());
  for (const auto& [key, value] : *top) {
    const auto name = nlohmann::json::parse(key).get<std::string>();
    EXPECT_EQ(nlohmann::json::parse(value), tree.at(name)) << name;
  }
}

}  // namespace
}  // namespace matrix
