// Image family: packed 4:2:2 rows of every variant, and the picture
// conversions the encoder input runs on every frame (through the active level).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vk/image.h"

namespace {

constexpr int kW = 720, kH = 576;  // a PAL frame

// The fixed seed gives each variant the same bytes, so their timings can be compared.
std::vector<std::uint8_t> noise(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(9);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void register_all() {
  // One split and one join benchmark is registered per table. The lambdas run after this function
  // has returned, so they capture the table pointer by value.
  for (const vk::ImageTable* t : vk::runnable_tables(&vk::image_table)) {
    const std::string suffix = std::string("/") + t->name + "/720x576";
    benchmark::RegisterBenchmark(("yuy2_split_rows" + suffix).c_str(), [t](benchmark::State& s) {
      // Buffers are made before the timed loop, so filling them does not count.
      const auto src = noise(2 * kW * kH);
      std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 2), v(kW * kH / 2);
      for (auto _ : s) {
        for (int r = 0; r < kH; ++r) {
          // A packed row takes 1440 bytes, a luma row 720 and each chroma row 360; the offsets
          // step by these amounts.
          t->split422(src.data() + 2 * kW * r, kW, 0, y.data() + kW * r, u.data() + kW / 2 * r,
                      v.data() + kW / 2 * r);
        }
        // Makes the compiler treat the written rows as used, so it cannot drop the work.
        benchmark::ClobberMemory();
      }
      s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * 2 * kW * kH);
    });
    benchmark::RegisterBenchmark(("yuy2_join_rows" + suffix).c_str(), [t](benchmark::State& s) {
      const auto y = noise(kW * kH), u = noise(kW * kH / 2), v = noise(kW * kH / 2);
      std::vector<std::uint8_t> dst(2 * kW * kH);
      for (auto _ : s) {
        for (int r = 0; r < kH; ++r) {
          t->join422(y.data() + kW * r, u.data() + kW / 2 * r, v.data() + kW / 2 * r, kW, 0,
                     dst.data() + 2 * kW * r);
        }
        benchmark::ClobberMemory();
      }
      // Counts the packed side, 829440 bytes per pass, in both directions, so split and join rates
      // compare directly.
      s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * 2 * kW * kH);
    });
  }
  benchmark::RegisterBenchmark("picture/yuy2_to_420_per_field/active/720x576", [](benchmark::State& s) {
    const auto src = noise(2 * kW * kH);
    // In 4:2:0 each chroma plane is 360 by 288, a quarter of the luma size.
    std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
    const vk::Yuv dst = {{y.data(), kW, kW, kH}, {u.data(), kW / 2, kW / 2, kH / 2},
                         {v.data(), kW / 2, kW / 2, kH / 2}};
    for (auto _ : s) {
      vk::packed422_to_planar420({src.data(), 2 * kW, kW, kH}, vk::Packed422::YUY2,
                                 vk::ChromaRows::PerField, dst);
      benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * 2 * kW * kH);
  });
  benchmark::RegisterBenchmark("picture/rgb32_to_yuy2/scalar/720x576", [](benchmark::State& s) {
    const auto src = noise(4 * kW * kH);
    std::vector<std::uint8_t> dst(2 * kW * kH);
    for (auto _ : s) {
      vk::rgb_to_packed422({src.data(), 4 * kW, kW, kH}, vk::Rgb::Rgb32,
                           {dst.data(), 2 * kW, kW, kH}, vk::Packed422::YUY2);
      benchmark::ClobberMemory();
    }
    // Counts source bytes, four per pixel, so a pass is 1658880 bytes although it writes half as
    // many.
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * 4 * kW * kH);
  });
  benchmark::RegisterBenchmark("picture/resize_linear_720_to_352/scalar", [](benchmark::State& s) {
    const auto src = noise(kW * kH);
    std::vector<std::uint8_t> dst(352 * 288);
    for (auto _ : s) {
      vk::resize_plane8({src.data(), kW, kW, kH}, {dst.data(), 352, 352, 288}, 1,
                        vk::ResizeFilter::Linear);
      benchmark::ClobberMemory();
    }
    // The rate again follows the source: 414720 bytes read per pass, not the 101376 written.
    s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * kW * kH);
  });
}

// Initialising this constant runs the registration during static initialisation; the comma
// expression merely supplies a value.
const int registered = (register_all(), 0);

}  // namespace
