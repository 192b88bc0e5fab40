// The zero-block forward transform (fdct8x8_s16_or_zero): its zero ranges
// against the non-intra quantisers, and every variant's answer against the
// reference transform followed by the quantiser, over noise, impulses, cosine
// patterns swept across the zero threshold, DC sums at the threshold and
// blocks whose first pass leaves 16 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "vk/video.h"

namespace {

using vk::FdctZeroLimits;
using vk::Level;
using vk::VideoTable;

std::vector<const VideoTable*> runnable_tables() { return vk::runnable_tables(&vk::video_table); }

const VideoTable& ref() { return *vk::video_table(Level::Scalar); }

// A quantiser setting: flat, or a matrix's reciprocals.
struct Quantiser {
  int q;
  const float* recip;  // null: flat
  FdctZeroLimits limits;
  int levels(const std::int16_t coef[64]) const {
    std::int16_t level[64];
    return recip ? ref().quant_inter_matrix(coef, level, q, recip) : ref().quant_inter_flat(coef, level, q);
  }
};

std::vector<float> matrix_reciprocals(std::mt19937& rng) {
  std::uniform_int_distribution<int> w(1, 255);
  std::vector<float> r(64);
  for (auto& x : r) x = 1.0f / static_cast<float>(w(rng));
  r[0] = 1.0f / 16.0f;
  r[1] = 1.0f / 32.0f;  // power-of-two weights put F s R on whole numbers
  r[8] = 1.0f;
  return r;
}

std::vector<Quantiser> quantisers(const std::vector<float>& recip) {
  std::vector<Quantiser> out;
  for (int q : {1, 2, 3, 4, 7, 8, 12, 16, 31, 62, 112}) {
    Quantiser flat{q, nullptr, {}};
    vk::fdct_zero_limits_flat(q, &flat.limits);
    out.push_back(flat);
    Quantiser m{q, recip.data(), {}};
    vk::fdct_zero_limits_matrix(q, recip.data(), &m.limits);
    out.push_back(m);
  }
  return out;
}

TEST(VideoFdctZero, ZeroRangeIsWhereTheQuantiserGivesZero) {
  std::mt19937 rng(11);
  const std::vector<float> recip = matrix_reciprocals(rng);
  for (int q = 1; q <= 112; ++q) {
    for (const float* r : {static_cast<const float*>(nullptr), recip.data()}) {
      Quantiser k{q, r, {}};
      if (r) {
        vk::fdct_zero_limits_matrix(q, r, &k.limits);
      } else {
        vk::fdct_zero_limits_flat(q, &k.limits);
      }
      for (int i = 0; i < 64; ++i) {
        const int m = k.limits.zero_max[i];
        for (int f : {m, -m, m + 1, -m - 1}) {
          std::int16_t coef[64] = {};
          coef[i] = static_cast<std::int16_t>(f);
          ASSERT_EQ(k.levels(coef) == 0, std::abs(f) <= m)
              << "q " << q << (r ? " matrix" : " flat") << " position " << i << " F " << f;
        }
      }
    }
  }
}

// Residual blocks of every kind the tests below draw from, in -256..255.
std::vector<std::int16_t> block(std::mt19937& rng, int kind) {
  std::vector<std::int16_t> b(64, 0);
  auto put = [&](int i, double v) { b[i] = static_cast<std::int16_t>(std::clamp<long>(std::lround(v), -256, 255)); };
  switch (kind) {
    case 0: {  // quiet noise
      const int a = 1 << std::uniform_int_distribution<int>(0, 5)(rng);
      std::uniform_int_distribution<int> d(-a, a);
      for (int i = 0; i < 64; ++i) put(i, d(rng));
      break;
    }
    case 1: {  // a few impulses
      std::uniform_int_distribution<int> pos(0, 63), val(-256, 255), n(1, 3);
      for (int k = n(rng); k > 0; --k) put(pos(rng), val(rng) / (1 << std::uniform_int_distribution<int>(0, 6)(rng)));
      break;
    }
    case 2: {  // one cosine pattern, amplitude swept across every threshold
      std::uniform_int_distribution<int> uv(0, 7), amp(-255, 255);
      const int u = uv(rng), v = uv(rng);
      const double a = amp(rng) / (1 << std::uniform_int_distribution<int>(0, 4)(rng));
      const double pi = std::acos(-1.0);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) put(8 * y + x, a * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16));
      break;
    }
    case 3: {  // nearly flat, the block sum at the DC threshold of a flat scale below
      static constexpr int kScales[] = {2, 3, 4, 7, 8, 12, 16, 31, 62, 112};
      const int q = kScales[std::uniform_int_distribution<int>(0, 9)(rng)];
      const int zero_max = 65535 / ((65536 + q / 2) / q);
      const int sign = std::uniform_int_distribution<int>(0, 1)(rng) ? 1 : -1;
      const int sum = sign * (8 * zero_max + std::uniform_int_distribution<int>(-5, 4)(rng));
      const int base = sum / 64, rest = sum - 64 * base;
      for (int i = 0; i < 64; ++i) put(i, base + (i * 37 % 64 < std::abs(rest) ? sign : 0));
      break;
    }
    default: {  // large: first-pass values beyond 16384 (the unfolded second pass)
      std::uniform_int_distribution<int> bit(0, 1);
      const int row = std::uniform_int_distribution<int>(0, 7)(rng);
      for (int i = 0; i < 64; ++i) put(i, (i / 8 == row || bit(rng)) ? ((i & 1) ? -256 : 255) : 0);
      break;
    }
  }
  return b;
}

TEST(VideoFdctZero, EveryVariantFindsExactlyTheBlocksTheQuantiserZeroes) {
  std::mt19937 rng(5);
  const std::vector<float> recip = matrix_reciprocals(rng);
  const std::vector<Quantiser> qs = quantisers(recip);
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 blocks(9);
    int zero = 0, coded = 0;
    for (int n = 0; n < 12000; ++n) {
      const int kind = n % 5;
      const std::vector<std::int16_t> src = block(blocks, kind);
      // Stride 16: the block sits in a wider buffer, as the encoder's macroblock.
      std::vector<std::int16_t> wide(8 * 16, 0x5555);
      for (int y = 0; y < 8; ++y) std::copy_n(src.begin() + 8 * y, 8, wide.begin() + 16 * y);
      std::int16_t expect[64];
      ref().fdct_s16(src.data(), 8, expect);
      for (const Quantiser& z : qs) {
        const bool all_zero = z.levels(expect) == 0;
        std::int16_t out[64];
        const bool got = t->fdct_s16_or_zero(wide.data(), 16, z.limits, out);
        ASSERT_EQ(got, all_zero) << "block " << n << " kind " << kind << " q " << z.q << (z.recip ? " matrix" : " flat");
        if (!got) {
          ASSERT_TRUE(std::equal(out, out + 64, expect)) << "block " << n;
        }
        ++(all_zero ? zero : coded);
      }
    }
    // Both answers, many times each.
    EXPECT_GT(zero, 20000);
    EXPECT_GT(coded, 20000);
  }
}

}  // namespace
