// A whole rainbow scheme from one seed: what a theme change costs before the
// style sheet is written, and what each new name colour costs once.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "app/utils/color/color_scheme.hpp"
#include "app/utils/color/hct.hpp"

namespace {

using tandrel::app::color::Brightness;

void BM_RainbowScheme(benchmark::State& state) {
  std::uint32_t seed = 0xFF5625BA;
  for (auto _ : state) {
    // A new hue each time: palettes keep no cache between schemes.
    seed = 0xFF000000u | ((seed * 2654435761u) & 0xFFFFFF);
    benchmark::DoNotOptimize(tandrel::app::color::rainbowScheme(
        seed, state.range(0) ? Brightness::dark : Brightness::light));
  }
}
BENCHMARK(BM_RainbowScheme)->Arg(0)->Arg(1);

// Chroma 48 at tone 90 lies outside sRGB for most hues: the gamut boundary
// search, the slowest path.
void BM_HctOutsideGamut(benchmark::State& state) {
  double hue = 0;
  for (auto _ : state) {
    hue = hue + 7.3 >= 360 ? hue + 7.3 - 360 : hue + 7.3;
    benchmark::DoNotOptimize(tandrel::app::color::Hct::from(hue, 48.0, 90.0).toArgb());
  }
}
BENCHMARK(BM_HctOutsideGamut);

}  // namespace
