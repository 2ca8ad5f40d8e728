#include "matrix/api/utils/map_copy_extension.hpp"

#include <gtest/gtest.h>

#include "matrix/api/utils/type_error.hpp"
#include "matrix/src/utils/copy_map.hpp"

namespace matrix {
namespace {

using nlohmann::json;

TEST(MapCopy, CopyIsIndependentOfItsSourceAtEveryDepth) {
  json source = json::parse(R"({"a": {"b": {"c": 1}}, "l": [[1], {"x": 2}], "s": "t"})");
  json copied = copy(source);
  source["a"]["b"]["c"] = 99;
  source["l"][0].push_back(5);
  source["l"][1]["x"] = 3;
  EXPECT_EQ(copied, json::parse(R"({"a": {"b": {"c": 1}}, "l": [[1], {"x": 2}], "s": "t"})"));
  EXPECT_NE(&copied["l"], &source["l"]);
}

TEST(MapCopy, CopyKeepsTheOrderOfAnOrderedObject) {
  const auto source = nlohmann::ordered_json::parse(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  EXPECT_EQ(copy(source).dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(MapCopy, CopyMapCopiesObjectsAndRefusesAnythingElse) {
  // JSON object keys are always text, so no nested object can make it fail;
  // only a value that is no object at all is refused.
  json source = json::parse(R"({"outer": {"inner": [{"k": "v"}]}})");
  json copied = copyMap(source);
  source["outer"]["inner"][0]["k"] = "changed";
  EXPECT_EQ(copied["outer"]["inner"][0]["k"], "v");

  EXPECT_EQ(copyMap(json::object()), json::object());
  EXPECT_THROW(copyMap(json::array({1})), TypeError);
  EXPECT_THROW(copyMap(json("text")), TypeError);
  EXPECT_THROW(copyMap(json()), TypeError);
}

}  // namespace
}  // namespace matrix
