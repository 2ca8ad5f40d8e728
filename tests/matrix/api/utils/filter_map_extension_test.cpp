/*
 * Runs two map helpers over small literal maps and compares each result as a flat list of pairs,
 * so order counts as much as content. The callback of filterMap returns an optional pair and can
 * drop, rename or merge entries. The callback of catchMap returns a plain pair and drops an entry
 * by throwing.
 */
#include "matrix/api/utils/filter_map_extension.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace matrix {
namespace {

using nlohmann::json;

template <typename Map>
std::vector<std::pair<std::string, int>> entries(const Map& map) {
  // The braces pick the vector's range constructor, which copies the pairs in the map's own
  // iteration order.
  return {map.begin(), map.end()};
}

TEST(FilterMap, DropsEntriesAndKeepsSourceOrder) {
  const nlohmann::ordered_map<std::string, int> source{{"c", 3}, {"a", 1}, {"b", 2}, {"d", 4}};
  // With 3 and 1 odd, "c" becomes "cc" with 30 and "a" becomes "aa" with 10, while 2 and 4 give
  // nullopt.
  const auto odd = filterMap(source, [](const std::string& k, int v) {
    return v % 2 ? std::optional(std::pair(k + k, v * 10)) : std::nullopt;
  });
  EXPECT_EQ(entries(odd), (std::vector<std::pair<std::string, int>>{{"cc", 30}, {"aa", 10}}));
}

TEST(FilterMap, LaterEntryWinsAtThePositionOfTheFirst) {
  const nlohmann::ordered_map<std::string, int> source{{"x1", 1}, {"y", 2}, {"x2", 3}};
  // Both "x1" and "x2" shorten to "x": the later 3 replaces the 1, yet "x" stays ahead of "y".
  const auto merged = filterMap(source, [](const std::string& k, int v) {
    return std::optional(std::pair(k.substr(0, 1), v));
  });
  EXPECT_EQ(entries(merged), (std::vector<std::pair<std::string, int>>{{"x", 3}, {"y", 2}}));

  // The same rule holds for a sorted result and a JSON result.
  const auto sorted = filterMap<std::map<std::string, int>>(source, [](const std::string& k, int v) {
    return std::optional(std::pair(k.substr(0, 1), v));
  });
  EXPECT_EQ(entries(sorted), (std::vector<std::pair<std::string, int>>{{"x", 3}, {"y", 2}}));
  const auto asJson = filterMap<nlohmann::ordered_json>(source, [](const std::string& k, int v) {
    return std::optional(std::pair(k.substr(0, 1), v));
  });
  EXPECT_EQ(asJson.dump(), R"({"x":3,"y":2})");
}

TEST(FilterMap, FailuresOfTheMappingPassOn) {
  const std::map<std::string, int> source{{"a", 1}};
  // The lambda spells out its return type because a body that only throws would deduce void.
  EXPECT_THROW(filterMap(source,
                         [](const std::string&, int) -> std::optional<std::pair<std::string, int>> {
                           throw std::runtime_error("no");
                         }),
               std::runtime_error);
}

TEST(CatchMap, DropsOnlyTheEntriesWhoseMappingFails) {
  const nlohmann::ordered_json source = nlohmann::ordered_json::parse(R"({"k3": 3, "k1": "bad", "k2": 2})");
  const auto mapped = catchMap(source, [](const std::string& k, const nlohmann::ordered_json& v) {
    return std::pair(k, v.get<int>() * 2);  // throws on the text
  });
  EXPECT_EQ(entries(mapped), (std::vector<std::pair<std::string, int>>{{"k3", 6}, {"k2", 4}}));

  const std::map<std::string, int> numbers{{"a", 1}, {"b", 2}, {"c", 3}};
  const auto survivors = catchMap(numbers, [](const std::string& k, int v) {
    // An int does not derive from std::exception, so a handler for that class alone would let it
    // escape.
    if (v == 2) throw 42;  // not even an exception class
    return std::pair(k, v);
  });
  EXPECT_EQ(entries(survivors), (std::vector<std::pair<std::string, int>>{{"a", 1}, {"c", 3}}));
}

}  // namespace
}  // namespace matrix
