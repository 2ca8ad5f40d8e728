#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace tandrel::testing {

// One row of a table of produced texts and the exact wording they must have.
struct TextCase {
  const char* what;
  std::string text;
  std::string expected;
};

inline void expectTexts(std::initializer_list<TextCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

}  // namespace tandrel::testing
