/*
 * Pins down how typed reads of JSON event content behave: which kinds of value are handed back,
 * when a read gives nullopt instead, and what is logged in that case. The tests mainly read from
 * one shared sample object and compare the result with the events a LogCapture gathered meanwhile.
 * Single values, lists, maps and reads through a caller's own conversion are covered in turn.
 * Where a title is compared whole, it includes the caller's file and line, so such a call must
 * stay directly below the statement that records its line number.
 */
#include "matrix/api/utils/try_get_map_extension.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace matrix {
namespace {

using nlohmann::json;
using tandrel::testing::LogCapture;

// Has to match the path in the logged position, since at() puts it into titles that are compared
// whole; moving the file means changing this text.
const std::string kFile = "tests/matrix/api/utils/try_get_map_extension_test.cpp";

std::string at(int line) { return " at " + kFile + ":" + std::to_string(line); }

// The number 18446744073709551615 is 2^64 - 1, beyond std::int64_t but within an unsigned 64-bit
// integer, so it parses as an integer that a signed read can't hold. The value 2.0 stays a
// floating-point number although it is whole.
const json kSample = json::parse(R"({
  "text": "hello", "int": 42, "negative": -7, "float": 1.5, "whole_float": 2.0,
  "huge": 18446744073709551615, "bool": true, "null": null,
  "object": {"a": 1}, "list": ["x", "y"], "mixed": ["x", 1], "ints": {"a": 1, "b": 2},
  "mixed_map": {"a": 1, "b": "two"}
})");

TEST(TryGet, ReturnsValuesOfTheRequestedKind) {
  LogCapture logs;
  EXPECT_EQ(tryGet<std::string>(kSample, "text"), "hello");
  EXPECT_EQ(tryGet<std::int64_t>(kSample, "int"), 42);
  EXPECT_EQ(tryGet<std::int64_t>(kSample, "negative"), -7);
  EXPECT_EQ(tryGet<double>(kSample, "float"), 1.5);
  EXPECT_EQ(tryGet<double>(kSample, "int"), 42.0);  // integers are numbers too
  // A double can't hold 2^64 - 1 exactly; the read and the literal both round to 2^64, so exact
  // equality holds.
  EXPECT_EQ(tryGet<double>(kSample, "huge"), 18446744073709551615.0);
  EXPECT_EQ(tryGet<bool>(kSample, "bool"), true);
  EXPECT_EQ(tryGet<JsonObject>(kSample, "object"), json({{"a", 1}}));
  EXPECT_EQ(tryGet<JsonList>(kSample, "list"), json({"x", "y"}));
  EXPECT_EQ(tryGet<json>(kSample, "list"), json({"x", "y"}));
  EXPECT_EQ(tryGet<json>(kSample, "int"), json(42));
  // One capture spans the reads above, so a log event from a single one of them fails here.
  EXPECT_TRUE(logs.events().empty());
}

TEST(TryGet, WrongKindsNameWhatWasExpectedAndFound) {
  struct Case {
    // Without a value, the read must log nothing at any level.
    std::optional<std::string> warning;  // without the position
    // Lambdas without captures convert to this plain pointer, which lets reads of different types
    // share one table.
    bool (*read)(const json&);
  };
  // Each read returns whether it gave a value.
  const std::vector<Case> cases = {
      {R"(Expected optional "String" in event content for the Key "int" but got "int")",
       [](const json& j) { return tryGet<std::string>(j, "int").has_value(); }},
      {R"(Expected optional "int" in event content for the Key "float" but got "double")",
       [](const json& j) { return tryGet<std::int64_t>(j, "float").has_value(); }},
      {R"(Expected optional "int" in event content for the Key "whole_float" but got "double")",
       [](const json& j) { return tryGet<std::int64_t>(j, "whole_float").has_value(); }},
      {R"(Expected optional "int" in event content for the Key "huge" but got "double")",
       [](const json& j) { return tryGet<std::int64_t>(j, "huge").has_value(); }},
      {R"(Expected optional "bool" in event content for the Key "text" but got "String")",
       [](const json& j) { return tryGet<bool>(j, "text").has_value(); }},
      {R"(Expected optional "double" in event content for the Key "bool" but got "bool")",
       [](const json& j) { return tryGet<double>(j, "bool").has_value(); }},
      {R"(Expected optional "Map<String, dynamic>" in event content for the Key "list" but got "List<dynamic>")",
       [](const json& j) { return tryGet<JsonObject>(j, "list").has_value(); }},
      {R"(Expected optional "List<dynamic>" in event content for the Key "object" but got "Map<String, dynamic>")",
       [](const json& j) { return tryGet<JsonList>(j, "object").has_value(); }},
      {R"(Expected required "String" in event content for the Key "missing" but got "Null")",
       [](const json& j) { return tryGet<std::string>(j, "missing", TryGet::required).has_value(); }},
      {R"(Expected required "dynamic" in event content for the Key "null" but got "Null")",
       [](const json& j) { return tryGet<json>(j, "null", TryGet::required).has_value(); }},
      // The optional logger is quiet about missing and null values.
      {std::nullopt, [](const json& j) { return tryGet<std::string>(j, "missing").has_value(); }},
      {std::nullopt, [](const json& j) { return tryGet<std::string>(j, "null").has_value(); }},
      {std::nullopt, [](const json& j) { return tryGet<json>(j, "null").has_value(); }},
      {std::nullopt,
       [](const json& j) { return tryGet<std::string>(j, "int", TryGet::silent).has_value(); }},
      // Not an object at all: every key reads as missing.
      {std::nullopt,
       [](const json& j) { return tryGet<std::string>(j["list"], "text").has_value(); }},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case limits the counts below to the one read.
    LogCapture logs;
    EXPECT_FALSE(c.read(kSample)) << c.warning.value_or("(silent)");
    const auto warnings = logs.titles(Level::warning);
    if (!c.warning) {
      // The message after << is evaluated on failure only, so front() is not reached while the
      // list is empty.
      EXPECT_TRUE(logs.events().empty()) << logs.events().front().title;
      continue;
    }
    // Ends the test if the count is off, because warnings[0] is read next.
    ASSERT_EQ(warnings.size(), 1u) << *c.warning;
    // The logged position belongs to the lambda in the table, so the title is cut at the first "
    // at "; the expected texts contain no such sequence.
    EXPECT_EQ(warnings[0].substr(0, warnings[0].find(" at ")), *c.warning);
    // Counts events of every level, so an extra message below warning fails too.
    EXPECT_EQ(logs.events().size(), 1u);
  }
}

TEST(TryGet, NamesTheCallersPosition) {
  LogCapture logs;
  // The read must stay on the very next line, or the expected number no longer fits.
  const int line = __LINE__ + 1;
  tryGet<std::string>(kSample, "int");
  ASSERT_EQ(logs.titles(Level::warning).size(), 1u);
  EXPECT_EQ(logs.titles(Level::warning)[0],
            R"(Expected optional "String" in event content for the Key "int" but got "int")" +
                at(line));
}

TEST(TryGet, RvalueReadsMoveTheValueOut) {
  json source = {{"content", {{"body", std::string(100, 'x')}}}};
  const auto content = tryGet<JsonObject>(std::move(source), "content");
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)["body"], std::string(100, 'x'));
  // A moved-from json is null. The check says that the value has left the source, not that the key
  // is still there: operator[] would insert a null for an erased key as well.
  EXPECT_TRUE(source["content"].is_null());  // taken, not copied
}

TEST(TryGetList, OneWrongElementSpoilsTheWholeList) {
  LogCapture logs;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(tryGetList<std::string>(kSample, "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(logs.events().empty());

  int line = __LINE__ + 1;
  // The element "x" fits and 1 doesn't; the result is nullopt, not a shortened list. This failure
  // is logged as verbose, without a warning.
  EXPECT_EQ(tryGetList<std::string>(kSample, "mixed"), std::nullopt);
  EXPECT_TRUE(logs.titles(Level::warning).empty());
  EXPECT_EQ(logs.titles(Level::verbose),
            std::vector<std::string>{
                R"(Unable to create "List<String>" in event content for the key "mixed")" +
                at(line)});

  // The next comparison is with the complete list of titles, so the earlier entries have to go.
  logs.clear();
  line = __LINE__ + 1;
  EXPECT_EQ(tryGetList<std::string>(kSample, "object"), std::nullopt);
  // The warning names the element kind and always uses the optional logger.
  EXPECT_EQ(logs.titles(Level::warning),
            std::vector<std::string>{
                R"(Expected optional "String" in event content for the Key "object" but got "Map<String, dynamic>")" +
                at(line)});
  logs.clear();
  EXPECT_EQ(tryGetList<std::string>(kSample, "missing"), std::nullopt);
  EXPECT_TRUE(logs.events().empty());

  // Null is no element of a typed list, but is one of a list of JSON values.
  const json withNull = {{"l", {1, nullptr}}};
  EXPECT_EQ(tryGetList<std::int64_t>(withNull, "l"), std::nullopt);
  EXPECT_EQ(tryGetList<json>(withNull, "l"), (std::vector<json>{1, nullptr}));
}

TEST(TryGetMap, ReadsMapsAndRejectsWrongValues) {
  LogCapture logs;
  const auto ints = tryGetMap<std::string, std::int64_t>(kSample, "ints");
  ASSERT_TRUE(ints);
  EXPECT_EQ(*ints, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(logs.events().empty());

  int line = __LINE__ + 1;
  // The comma between the template arguments needs the extra parentheses inside a macro.
  EXPECT_EQ((tryGetMap<std::string, std::int64_t>(kSample, "mixed_map")), std::nullopt);
  // This text has "Map<String,int>" without a space, while the warning for a wrong container below
  // has "Map<String, int>".
  EXPECT_EQ(logs.titles(Level::verbose),
            std::vector<std::string>{
                R"(Unable to create "Map<String,int>" in event content for the key "mixed_map")" +
                at(line)});

  logs.clear();
  line = __LINE__ + 1;
  // The logger passed in shows in the text: the warning says "required".
  const auto list = tryGetMap<std::string, std::int64_t>(kSample, "list", TryGet::required);
  EXPECT_EQ(list, std::nullopt);
  EXPECT_EQ(logs.titles(Level::warning),
            std::vector<std::string>{
                R"(Expected required "Map<String, int>" in event content for the Key "list" but got "List<dynamic>")" +
                at(line)});

  logs.clear();
  // The same mismatch as above; the silent logger alone makes the difference.
  EXPECT_EQ((tryGetMap<std::string, std::int64_t>(kSample, "list", TryGet::silent)),
            std::nullopt);
  EXPECT_TRUE(logs.events().empty());
}

TEST(TryGetMap, KeepsTheOrderOfAnOrderedObject) {
  const auto source = nlohmann::ordered_json::parse(R"({"m": {"zeta": 1, "alpha": 2, "mid": 3}})");
  // The result keeps the object type of its source. In a std::map the keys would come out as
  // alpha, mid, zeta.
  const auto map = tryGetMap<std::string, std::int64_t>(source, "m");
  ASSERT_TRUE(map);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(tryGet<std::int64_t>(source["m"], "mid"), 3);
}

TEST(TryGetFromJson, AppliesTheReaderToObjectsOnly) {
  LogCapture logs;
  auto readA = [](const json& j) { return j.at("a").get<int>(); };
  EXPECT_EQ(tryGetFromJson(kSample, "object", readA), 1);
  EXPECT_EQ(tryGetFromJson(kSample, "missing", readA), std::nullopt);
  EXPECT_TRUE(logs.events().empty());
  // The reader would throw on an array, where at("a") is a type error; nullopt and one warning
  // show that the kind is checked before the reader runs.
  EXPECT_EQ(tryGetFromJson(kSample, "list", readA), std::nullopt);
  EXPECT_EQ(logs.titles(Level::warning).size(), 1u);

  // A failing reader fails the read.
  auto failing = [](const json&) -> int { throw std::runtime_error("bad record"); };
  // The exception reaches the caller instead of turning into nullopt.
  EXPECT_THROW(tryGetFromJson(kSample, "object", failing), std::runtime_error);

  // Reading from an rvalue hands the object over without copying it.
  json source = {{"record", {{"big", std::string(64, 'y')}}}};
  // Binds to an rvalue only, so a reader handed a const reference would not compile. The return
  // type is deduced as json, so a new value is moved out and no reference escapes.
  auto take = [](json&& j) { return std::move(j); };
  const auto taken = tryGetFromJson(std::move(source), "record", take);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["big"], std::string(64, 'y'));
  EXPECT_TRUE(source["record"].is_null());
}

}  // namespace
}  // namespace matrix
