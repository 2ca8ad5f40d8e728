/*
 * Checks the generated colour roles and the HCT coordinates of seed colours against a JSON table
 * read from the test data. Both tests walk the same table: one compares the roles in light and
 * dark as hex text, the other compares hue, chroma and tone as numbers within 1e-6. A seed added
 * to the table is thus covered by both without a change to the code.
 */
#include "app/utils/color/color_scheme.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/utils/color/hct.hpp"
#include "tests/support/test_files.hpp"

namespace tandrel::app::color {
namespace {

// Roles of the reference colour package for a few seeds; see make_goldens.mjs.
nlohmann::json goldens() {
  std::ifstream file(tandrel::testing::testDataPath("colour/rainbow_schemes.json"));
  return nlohmann::json::parse(file);
}

// Base 16 lets std::stoul take the text with or without a 0x prefix.
Argb parseHex(const nlohmann::json& text) {
  return static_cast<Argb>(std::stoul(text.get<std::string>(), nullptr, 16));
}

std::string hex(Argb argb) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", argb);
  return buffer;
}

TEST(ColorSchemeTest, RainbowRolesEqualTheReferenceForEverySeedLightAndDark) {
  const auto all = goldens();
  ASSERT_GE(all.size(), 2u);
  for (const auto& entry : all) {
    const Argb seed = parseHex(entry["seed"]);
    for (auto [name, brightness] :
         {std::pair{"light", Brightness::light}, std::pair{"dark", Brightness::dark}}) {
      const ColorScheme scheme = rainbowScheme(seed, brightness);
      const auto& expected = entry[name];
      // The counts are compared first, since the loop below walks the code's roles: a role found
      // only in the table would otherwise go unnoticed.
      ASSERT_EQ(expected.size(), ColorScheme::roles().size());
      for (const auto& role : ColorScheme::roles()) {
        EXPECT_EQ(hex(scheme.*role.member), expected.at(std::string(role.name)).get<std::string>())
            << entry["seed"] << " " << name << " " << role.name;
      }
    }
  }
}

TEST(ColorSchemeTest, SeedHueChromaAndToneMatchTheReference) {
  for (const auto& entry : goldens()) {
    const Hct hct = Hct::fromArgb(parseHex(entry["seed"]));
    EXPECT_NEAR(hct.hue(), entry["hue"].get<double>(), 1e-6) << entry["seed"];
    EXPECT_NEAR(hct.chroma(), entry["chroma"].get<double>(), 1e-6) << entry["seed"];
    EXPECT_NEAR(hct.tone(), entry["tone"].get<double>(), 1e-6) << entry["seed"];
  }
}

}  // namespace
}  // namespace tandrel::app::color
