/*
 * Checks slugify on a table of texts: letters are lowered and transliterated, inner runs of spaces
 * become one dash, and what has no counterpart is dropped.
 */
#include "matrix/src/utils/slugify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace matrix {
namespace {

TEST(SlugifyTest, LowersTransliteratesAndKeepsOnlyWordCharacters) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // Dashes are not merged: "a - b" keeps its own between two made from spaces.
  const std::vector<Case> cases = {
      {"Cool Pack!", "cool-pack"},
      {"  room  ", "room"},
      {"Ærøskøbing   Þór", "aeroskobing-thor"},
      {"Café Crème", "cafe-creme"},
      {"Straße ĳ Łódź", "strasse-ij-lodz"},
      {"Tom & Jerry @ Home ©", "tom-and-jerry-at-home-c"},
      {"x² y³", "x2-y3"},
      {"a - b", "a---b"},
      {"under_score-dash", "under_score-dash"},
      {"Привет мир", "-"},
      {"日本語", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.text), c.slug) << c.text;
}

}  // namespace
}  // namespace matrix
