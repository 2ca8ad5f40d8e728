/*
 * Checks the rules that decide what an avatar shows, as plain function calls without a widget, a
 * display or a server. A name becomes its fallback letters, an address decides whether there is a
 * picture, and a presence becomes a dot colour or none.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/widgets/avatar.hpp"

namespace tandrel::app {
namespace {

TEST(AvatarTest, LettersComeFromTheFirstAndLastWordByCharacter) {
  // Letters are whole characters as a reader sees them, so an e with a combining accent, a joined
  // emoji or a flag of two code points stays in one piece. A name of one word gives one letter,
  // and a blank one gives "@".
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Bob van Dam", "BD"},
      {"alice", "a"},
      {"Xa Yb", "XY"},
      {"  Xa Zc Yb  ", "XY"},
      {"élodie", "é"},
      {"e\u0301lodie", "e\u0301"},
      {"\U0001F469\u200D\U0001F4BB Coder", "\U0001F469\u200D\U0001F4BB" "C"},
      {"\U0001F1E9\U0001F1EA", "\U0001F1E9\U0001F1EA"},
      {"", "@"},
      {"   ", "@"},
      {std::nullopt, "@"},
  };
  for (const auto& [name, letters] : cases) EXPECT_EQ(avatarFallbackLetters(name), letters) << name.value_or("none");
}

TEST(AvatarTest, PictureDotAndFontRules) {
  EXPECT_FALSE(avatarHasPicture(std::nullopt));
  EXPECT_FALSE(avatarHasPicture(matrix::Uri::parse("null")));
  EXPECT_FALSE(avatarHasPicture(matrix::Uri::parse("")));
  EXPECT_TRUE(avatarHasPicture(matrix::Uri::parse("mxc://localhost/a")));

  using matrix::PresenceType;
  // lastActive matters for offline: without a timestamp there is no dot, with one there is a grey
  // one.
  const auto presence = [](PresenceType type, bool lastActive) {
    matrix::CachedPresence p;
    p.presence = type;
    if (lastActive) p.lastActiveTimestamp = matrix::timestampFromMilliseconds(1000);
    return std::optional(p);
  };
  EXPECT_EQ(presenceDotColor(std::nullopt), std::nullopt);
  EXPECT_EQ(presenceDotColor(presence(PresenceType::online, false)), 0xFF4CAF50u);
  EXPECT_EQ(presenceDotColor(presence(PresenceType::unavailable, false)), 0xFFFF9800u);
  EXPECT_EQ(presenceDotColor(presence(PresenceType::offline, false)), std::nullopt);
  EXPECT_EQ(presenceDotColor(presence(PresenceType::offline, true)), 0xFF9E9E9Eu);

  EXPECT_EQ(avatarFontSize(44), 18);
  EXPECT_EQ(avatarFontSize(30), 12);
  EXPECT_EQ(toString(AvatarAction::camera), "AvatarAction.camera");
}

}  // namespace
}  // namespace tandrel::app
