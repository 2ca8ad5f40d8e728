/*
 * Checks that inflating gzip data stops at a byte limit, and that lottieJson and decodeImage
 * refuse data that is too large when unpacked, or is not what they expect.
 */
#include "app/utils/gzip_inflate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/widgets/decoded_image.hpp"
#include "tests/support/test_images.hpp"

namespace tandrel::app {
namespace {

TEST(GzipInflateTest, InflatesUpToItsLimitAndNotAByteFurther) {
  const matrix::Bytes hundred(100, 'x');
  const auto packed = testing::gzipBytes(hundred);
  EXPECT_EQ(inflateGzip(packed, 100), hundred);
  // The limit is inclusive: 100 bytes pass a limit of 100, and 99 is one too few.
  EXPECT_THROW(inflateGzip(packed, 99), GzipTooLargeException);
  // The last 4 bytes are gzip's size field, so the compressed data itself is still whole here.
  EXPECT_THROW(inflateGzip(matrix::Bytes(packed.begin(), packed.end() - 4), 100), std::runtime_error)
      << "cut short";
  EXPECT_THROW(inflateGzip(matrix::Bytes{0x1F, 0x8B, 'n', 'o'}, 100), std::runtime_error);
}

TEST(GzipInflateTest, AGzipBombStopsAtTenMegabytes) {
  // 64 MB of zeros pack into 64 kB.
  const auto bomb = testing::gzipBytes(matrix::Bytes(64 * 1024 * 1024, 0));
  // Makes sure the input stays small, so that the refusals below come from the unpacked size.
  ASSERT_LT(bomb.size(), 128u * 1024);
  EXPECT_THROW(inflateGzip(bomb), GzipTooLargeException);
  EXPECT_FALSE(lottieJson(bomb)) << "not taken for an animation";
  EXPECT_THROW(decodeImage(bomb, {.width = 40, .height = 40}), ImageRenderException);
}

TEST(GzipInflateTest, OnlyGzipJsonObjectsWithAVersionAreLottie) {
  struct Case {
    const char* name;
    matrix::Bytes bytes;
    bool lottie;
  };
  // The array holds an object with "v", so only its outermost type rules it out.
  const std::vector<Case> cases = {
      {"an animation", testing::gzipText(testing::lottieSquare()), true},
      {"an object without \"v\"", testing::gzipText(R"({"w": 32})"), false},
      {"an array", testing::gzipText(R"([{"v": 1}])"), false},
      {"no JSON", testing::gzipText("v"), false},
      {"no UTF-8", testing::gzipBytes({'{', '"', 'v', '"', ':', 0xFF, '}'}), false},
      {"JSON not packed", matrix::Bytes{'{', '"', 'v', '"', ':', '1', '}'}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lottieJson(c.bytes).has_value(), c.lottie) << c.name;
}

}  // namespace
}  // namespace tandrel::app
