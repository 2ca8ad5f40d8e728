/*
 * Exercises the record helpers, which read JSON objects into structs and write them back according
 * to a table of fields declared in each struct. Sample is the main subject and holds a list of
 * Inner, so nested reading is covered too. Rejected input goes through errorOf, which turns the
 * thrown TypeError into text to compare. Accepted input is read, written again and compared as a
 * dumped string, so the order of keys counts as well as their values.
 */
#include "matrix/api/utils/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "matrix/api/generated/model/push_rule_kind.hpp"

namespace matrix {
namespace {

using nlohmann::ordered_json;

struct Inner {
  std::int64_t n = 0;
  static constexpr auto fields = record::fields("Inner", record::required("n", &Inner::n));
  // Runs as part of reading, once n is filled: {"n":-1} passes the integer check and is then
  // rejected here, even for an element inside a list.
  void checkRead() const {
    if (n < 0) throw TypeError("Inner: \"n\" must not be negative");
  }
  bool operator==(const Inner&) const = default;
};

// One field of each form.
struct Sample {
  // Receives the keys that no other field claims; ordered_json holds them in input order.
  ordered_json kept = ordered_json::object();
  std::string name;
  std::optional<std::vector<Inner>> inners;
  // A std::map sorts its keys, so {"y":2,"x":1} is written back with x before y.
  std::optional<std::map<std::string, std::int64_t>> counts;
  // The initializer is also the fallback when the key is absent or its value cannot be used.
  PushRuleKind kind = PushRuleKind::room;
  bool flag = true;
  std::optional<std::int64_t> size;
  // An empty optional means the key was absent, while an engaged one holding JSON null means it
  // was present as null.
  std::optional<nlohmann::json> value;
  std::optional<Uri> page;

  // Named fields are written in the order listed here, and the expected strings below depend on
  // it.
  static constexpr auto fields = record::fields(
      "Sample", record::rest(&Sample::kept), record::required("name", &Sample::name),
      record::optional("inners", &Sample::inners), record::optional("counts", &Sample::counts),
      record::lenient("kind", &Sample::kind), record::defaulted("flag", &Sample::flag),
      record::lenient("size", &Sample::size), record::nullable("value", &Sample::value),
      record::optional("page", &Sample::page));
  bool operator==(const Sample&) const = default;
};

std::string errorOf(const std::string& text) {
  try {
    record::read<Sample>(nlohmann::json::parse(text));
  } catch (const TypeError& error) {
    return error.what();
  }
  // Equals none of the expected errors, so input that is accepted by mistake shows up as a
  // mismatch.
  return "(read)";
}

TEST(RecordTest, MalformedKeysFailNamingTheRecordAndTheKey) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The record named is the one being read at the time: [1] fails under Sample because the element
  // is no object, while {} is entered and fails under Inner.
  const std::vector<Case> cases = {
      {R"([])", "Sample: expected a JSON object"},
      {R"({})", R"(Sample: "name" is missing)"},
      {R"({"name":null})", R"(Sample: "name" is missing)"},
      {R"({"name":1})", R"(Sample: "name" must be a string)"},
      {R"({"name":"a","inners":{}})", R"(Sample: "inners" must be a list)"},
      {R"({"name":"a","inners":[1]})", R"(Sample: "inners" must be an object)"},
      {R"({"name":"a","inners":[{"n":1},{}]})", R"(Inner: "n" is missing)"},
      {R"({"name":"a","inners":[{"n":1.5}]})", R"(Inner: "n" must be an integer)"},
      {R"({"name":"a","inners":[{"n":1},{"n":-1}]})", R"(Inner: "n" must not be negative)"},
      {R"({"name":"a","counts":{"x":"1"}})", R"(Sample: "counts" must be an integer)"},
      {R"({"name":"a","flag":0})", R"(Sample: "flag" must be a boolean)"},
      {R"({"name":"a","page":7})", R"(Sample: "page" must be a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(errorOf(c.input), c.error);
  }
}

TEST(RecordTest, EachRuleTellsAbsentNullAndWrongValuesApart) {
  struct Case {
    std::string input;
    std::string written;
  };
  const std::vector<Case> cases = {
      // defaulted: absent and null keep the default, which is written
      {R"({"name":"a"})", R"({"name":"a","kind":"room","flag":true})"},
      {R"({"name":"a","flag":null})", R"({"name":"a","kind":"room","flag":true})"},
      {R"({"name":"a","flag":false})", R"({"name":"a","kind":"room","flag":false})"},
      // lenient: another kind, or an unknown enum text, reads as missing
      {R"({"name":"a","kind":"sender","size":3})", R"({"name":"a","kind":"sender","flag":true,"size":3})"},
      {R"({"name":"a","kind":"Sender","size":"3"})", R"({"name":"a","kind":"room","flag":true})"},
      {R"({"name":"a","kind":4,"size":1.5})", R"({"name":"a","kind":"room","flag":true})"},
      // nullable: a present null is a value; optional: null is absent
      {R"({"name":"a","value":null,"inners":null})", R"({"name":"a","kind":"room","flag":true,"value":null})"},
      {R"({"name":"a","value":{"b":[1]}})", R"({"name":"a","kind":"room","flag":true,"value":{"b":[1]}})"},
      // empty lists and maps stay, and are told from absent ones
      {R"({"name":"a","inners":[],"counts":{}})", R"({"name":"a","inners":[],"counts":{},"kind":"room","flag":true})"},
      {R"({"name":"a","inners":[{"n":2}],"counts":{"y":2,"x":1},"page":"https://x.org/p"})",
       R"({"name":"a","inners":[{"n":2}],"counts":{"x":1,"y":2},"kind":"room","flag":true,"page":"https://x.org/p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(record::write(record::read<Sample>(ordered_json::parse(c.input))).dump(), c.written);
  }
}

TEST(RecordTest, OtherKeysAreKeptInTheirOrderAndWrittenFirst) {
  // z, m and b are not in alphabetical order, so sorting them would be noticed.
  const auto sample = record::read<Sample>(
      ordered_json::parse(R"({"z":1,"name":"a","m":{"k":[true]},"flag":false,"b":null})"));
  EXPECT_EQ(sample.kept.dump(), R"({"z":1,"m":{"k":[true]},"b":null})");
  EXPECT_EQ(record::write(sample).dump(),
            R"({"z":1,"m":{"k":[true]},"b":null,"name":"a","kind":"room","flag":false})");
  // Sorted output when asked for.
  EXPECT_EQ(record::write<nlohmann::json>(sample).dump(),
            R"({"b":null,"flag":false,"kind":"room","m":{"k":[true]},"name":"a","z":1})");
  // A kept value that is no object is not written.
  Sample broken = sample;
  broken.kept = 5;
  EXPECT_EQ(record::write(broken).dump(), R"({"name":"a","kind":"room","flag":false})");
  // The answer follows the field table: Sample has a rest entry and Inner has none.
  EXPECT_FALSE(record::keepsOtherKeys<Inner>());
  EXPECT_TRUE(record::keepsOtherKeys<Sample>());
}

}  // namespace
}  // namespace matrix
