// Video family: the scalar references against independent formulas (the DCT
// definition in double precision, the IEEE 1180 random-block test for the
// inverse DCT, the quantiser formulas, the code tables' CSV), and every variant
// this processor runs held bit-exact to the scalar references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vk/video.h"

namespace {

using vk::Level;
using vk::VideoTable;

std::vector<const VideoTable*> runnable_tables() { return vk::runnable_tables(&vk::video_table); }

const VideoTable& ref() { return *vk::video_table(Level::Scalar); }

std::vector<std::uint8_t> random_u8(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> d(0, 255);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(d(rng));
  return v;
}

std::vector<std::int16_t> random_s16(std::mt19937& rng, std::size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<std::int16_t> v(n);
  for (auto& b : v) b = static_cast<std::int16_t>(d(rng));
  return v;
}

// Coefficient blocks as an encoder produces them: mostly zeros, a few large.
std::vector<std::int16_t> sparse_coefficients(std::mt19937& rng, int lo, int hi) {
  std::vector<std::int16_t> c(64, 0);
  std::uniform_int_distribution<int> count(0, 64), pos(0, 63), val(lo, hi);
  for (int n = count(rng); n > 0; --n) c[pos(rng)] = static_cast<std::int16_t>(val(rng));
  return c;
}

// ---------------------------------------------------------------------------
// Transforms
// ---------------------------------------------------------------------------

// c(u, x) = C(u)/2 cos((2x+1)u pi/16), C(0) = 1/sqrt(2).
double basis(int u, int x) {
  static const auto table = [] {
    std::vector<double> t(64);
    for (int k = 0; k < 8; ++k)
      for (int i = 0; i < 8; ++i) t[k * 8 + i] = (k == 0 ? std::sqrt(0.5) : 1.0) * 0.5 * std::cos((2 * i + 1) * k * M_PI / 16.0);
    return t;
  }();
  return table[u * 8 + x];
}

// The direct 2-D formula, no separation, no fixed point.
void fdct_direct(const double f[64], double F[64]) {
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double s = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) s += f[y * 8 + x] * basis(u, x) * basis(v, y);
      F[v * 8 + u] = s;
    }
}

struct FdctErrors {
  int off_by_one = 0;
  int off_by_one_far_from_half = 0;
  int worse = 0;
  int dc_wrong = 0;
  int total = 0;
};

void check_fdct(const double f[64], const std::int16_t out[64], FdctErrors& e) {
  double exact[64];
  fdct_direct(f, exact);
  double sum = 0;
  for (int i = 0; i < 64; ++i) sum += f[i];
  if (out[0] != static_cast<int>(std::floor((sum + 4) / 8))) ++e.dc_wrong;
  for (int i = 0; i < 64; ++i) {
    const double d = std::fabs(out[i] - exact[i]);
    ++e.total;
    if (std::fabs(out[i] - std::round(exact[i])) == 0) continue;
    if (d > 1.0) ++e.worse;
    ++e.off_by_one;
    const double frac = std::fabs(exact[i] - std::floor(exact[i]) - 0.5);
    if (frac > 0.1) ++e.off_by_one_far_from_half;
  }
}

TEST(VideoFdct, MatchesTheDirectFormula) {
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(7);
    FdctErrors u8e, s16e;
    for (int n = 0; n < 4000; ++n) {
      // Alternate plain noise with smooth ramps plus noise, where coefficients sit near ties less often.
      std::vector<std::uint8_t> px = random_u8(rng, 64);
      if (n & 1)
        for (int i = 0; i < 64; ++i) px[i] = static_cast<std::uint8_t>(std::clamp(16 * (i % 8) + 8 * (i / 8) + px[i] / 16, 0, 255));
      std::int16_t out[64];
      t->fdct_u8(px.data(), 8, out);
      double f[64];
      for (int i = 0; i < 64; ++i) f[i] = px[i];
      check_fdct(f, out, u8e);

      const std::vector<std::int16_t> r = random_s16(rng, 64, -256, 255);
      t->fdct_s16(r.data(), 8, out);
      for (int i = 0; i < 64; ++i) f[i] = r[i];
      check_fdct(f, out, s16e);
    }
    for (const FdctErrors* e : {&u8e, &s16e}) {
      EXPECT_EQ(e->worse, 0);
      EXPECT_EQ(e->dc_wrong, 0);
      EXPECT_EQ(e->off_by_one_far_from_half, 0);
      EXPECT_LT(e->off_by_one, e->total / 50) << "more than 2% of coefficients off the rounded value";
    }
  }
}

TEST(VideoFdct, FlatBlockGivesEightTimesTheValueAndNoAc) {
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    for (int v : {0, 1, 37, 128, 200, 255}) {
      std::vector<std::uint8_t> px(8 * 13, static_cast<std::uint8_t>(v));  // stride 13
      std::int16_t out[64];
      t->fdct_u8(px.data(), 13, out);
      EXPECT_EQ(out[0], 8 * v);
      for (int i = 1; i < 64; ++i) ASSERT_EQ(out[i], 0) << "value " << v << " coefficient " << i;
    }
    for (int v : {-256, -255, -1, 0, 1, 99, 255}) {
      std::vector<std::int16_t> px(64, static_cast<std::int16_t>(v));
      std::int16_t out[64];
      t->fdct_s16(px.data(), 8, out);
      EXPECT_EQ(out[0], 8 * v);
      for (int i = 1; i < 64; ++i) ASSERT_EQ(out[i], 0) << "value " << v << " coefficient " << i;
    }
  }
}

// The random generator of the IEEE 1180 test: values in [-low, high].
struct Ieee1180Random {
  std::uint32_t state = 1;  // only the low 31 bits are ever used, so 32-bit wrap-around is the generator
  long next(long low, long high) {
    state = state * 1103515245u + 12345u;
    const long i = static_cast<long>(state & 0x7ffffffeu);
    double x = static_cast<double>(i) / static_cast<double>(0x7fffffff);
    x *= static_cast<double>(low + high + 1);
    return static_cast<long>(x) - low;
  }
};

// Separable double-precision transforms for the IEEE 1180 reference.
void dct_separable(const double in[64], double out[64], bool inverse) {
  double t[64];
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) {
      double s = 0;
      for (int i = 0; i < 8; ++i) s += in[r * 8 + i] * (inverse ? basis(i, k) : basis(k, i));
      t[r * 8 + k] = s;
    }
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 8; ++c) {
      double s = 0;
      for (int i = 0; i < 8; ++i) s += t[i * 8 + c] * (inverse ? basis(i, k) : basis(k, i));
      out[k * 8 + c] = s;
    }
}

// One run of the IEEE 1180 test: 10000 random blocks in [-low, high] (times
// sign), transformed in double precision and rounded to coefficients, with the
// double-precision inverse of those coefficients as the wanted output.
struct Ieee1180Data {
  std::vector<std::int16_t> coef;
  std::vector<std::int16_t> want;
};

Ieee1180Data ieee1180_data(long low, long high, int sign) {
  constexpr int kBlocks = 10000;
  Ieee1180Random rnd;
  Ieee1180Data d;
  d.coef.resize(64 * kBlocks);
  d.want.resize(64 * kBlocks);
  for (int n = 0; n < kBlocks; ++n) {
    double f[64], F[64], back[64];
    for (int i = 0; i < 64; ++i) f[i] = static_cast<double>(sign * rnd.next(low, high));
    dct_separable(f, F, false);
    for (int i = 0; i < 64; ++i) {
      F[i] = std::clamp(std::round(F[i]), -2048.0, 2047.0);
      d.coef[64 * n + i] = static_cast<std::int16_t>(F[i]);
    }
    dct_separable(F, back, true);
    for (int i = 0; i < 64; ++i)
      d.want[64 * n + i] = static_cast<std::int16_t>(std::clamp(std::round(back[i]), -256.0, 255.0));
  }
  return d;
}

struct Ieee1180Result {
  int peak = 0;
  double worst_position_mse = 0, overall_mse = 0, worst_position_mean = 0, overall_mean = 0;
};

Ieee1180Result run_ieee1180(const VideoTable& t, const Ieee1180Data& d) {
  const int blocks = static_cast<int>(d.coef.size() / 64);
  double sq[64] = {}, err[64] = {};
  Ieee1180Result r;
  for (int n = 0; n < blocks; ++n) {
    std::int16_t out[64];
    t.idct_s16(&d.coef[64 * n], out, 8);
    for (int i = 0; i < 64; ++i) {
      const int e = std::clamp<int>(out[i], -256, 255) - d.want[64 * n + i];
      r.peak = std::max(r.peak, std::abs(e));
      sq[i] += e * e;
      err[i] += e;
    }
  }
  for (int i = 0; i < 64; ++i) {
    r.worst_position_mse = std::max(r.worst_position_mse, sq[i] / blocks);
    r.worst_position_mean = std::max(r.worst_position_mean, std::fabs(err[i] / blocks));
    r.overall_mse += sq[i];
    r.overall_mean += err[i];
  }
  r.overall_mse /= 64.0 * blocks;
  r.overall_mean /= 64.0 * blocks;
  return r;
}

TEST(VideoIdct, MeetsIeee1180Accuracy) {
  struct Range {
    long low, high;
  };
  for (Range range : {Range{256, 255}, Range{5, 5}, Range{300, 300}}) {
    for (int sign : {1, -1}) {
      const Ieee1180Data data = ieee1180_data(range.low, range.high, sign);
      for (const VideoTable* t : runnable_tables()) {
        SCOPED_TRACE(std::string(t->name) + " range " + std::to_string(range.low) + " sign " + std::to_string(sign));
        const Ieee1180Result r = run_ieee1180(*t, data);
        EXPECT_LE(r.peak, 1);
        EXPECT_LE(r.worst_position_mse, 0.06);
        EXPECT_LE(r.overall_mse, 0.02);
        EXPECT_LE(r.worst_position_mean, 0.015);
        EXPECT_LE(std::fabs(r.overall_mean), 0.0015);
      }
    }
  }
}

TEST(VideoIdct, FullRangeBlocksStayWithinOneOfTheExactValue) {
  // Dense blocks of large coefficients would overflow a 16-bit intermediate;
  // after the decoder's saturation to -256..255 every output must still be
  // within 1 of the exact inverse.
  std::mt19937 rng(17);
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    for (int n = 0; n < 2000; ++n) {
      const std::vector<std::int16_t> c =
          (n & 1) ? random_s16(rng, 64, -2048, 2047) : sparse_coefficients(rng, -2048, 2047);
      double F[64], f[64];
      for (int i = 0; i < 64; ++i) F[i] = c[i];
      dct_separable(F, f, true);
      std::int16_t out[64];
      t->idct_s16(c.data(), out, 8);
      for (int i = 0; i < 64; ++i) {
        const double want = std::clamp(std::round(f[i]), -256.0, 255.0);
        ASSERT_LE(std::fabs(std::clamp<int>(out[i], -256, 255) - want), 1.0) << "block " << n << " at " << i;
      }
    }
  }
}

TEST(VideoIdct, ZeroAndDcOnlyBlocksAreFlat) {
  // A DC-only block after mismatch control carries +-1 at coefficient 63; with
  // a DC that is a multiple of 8 the output is still exactly DC / 8.
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    for (int k = -256; k <= 255; ++k) {
      for (int last : {-1, 0, 1}) {
        std::int16_t coef[64] = {};
        coef[0] = static_cast<std::int16_t>(8 * k);
        coef[63] = static_cast<std::int16_t>(last);
        std::int16_t out[64];
        t->idct_s16(coef, out, 8);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], k) << "dc " << 8 * k << " last " << last;
        std::uint8_t px[64];
        t->idct_u8(coef, px, 8);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(px[i], std::clamp(k, 0, 255));
      }
    }
  }
}

// Rows of nearly one value each, the values anywhere in lo..hi: the row
// transforms then range over all they can reach, so folded column sums of
// rows far apart leave 16 bits (the variants' other path) and those of rows
// near the middle do not.
template <class T>
std::vector<T> level_rows(std::mt19937& rng, int lo, int hi, int stride) {
  std::uniform_int_distribution<int> level(lo, hi), noise(-2, 2);
  std::vector<T> v(static_cast<std::size_t>(8 * stride));
  for (int y = 0; y < 8; ++y) {
    const int l = level(rng);
    for (int x = 0; x < stride; ++x) v[static_cast<std::size_t>(y * stride + x)] = static_cast<T>(std::clamp(l + noise(rng), lo, hi));
  }
  return v;
}

TEST(VideoTransforms, VariantsEqualTheScalarReference) {
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(11);
    for (int n = 0; n < 3000; ++n) {
      // Odd strides and an offset start catch addressing mistakes.
      const std::vector<std::uint8_t> px = n % 2 ? random_u8(rng, 8 * 21) : level_rows<std::uint8_t>(rng, 0, 255, 21);
      std::int16_t a[64], b[64];
      ref().fdct_u8(px.data() + 3, 21, a);
      t->fdct_u8(px.data() + 3, 21, b);
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "fdct_u8 block " << n;

      const std::vector<std::int16_t> r =
          n % 2 ? random_s16(rng, 8 * 16, -256, 255) : level_rows<std::int16_t>(rng, -256, 255, 16);
      ref().fdct_s16(r.data() + 8, 16, a);
      t->fdct_s16(r.data() + 8, 16, b);
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "fdct_s16 block " << n;

      const std::vector<std::int16_t> c =
          (n % 3 == 0) ? random_s16(rng, 64, -2048, 2047) : sparse_coefficients(rng, -2048, 2047);
      std::int16_t sa[8 * 24] = {}, sb[8 * 24] = {};
      ref().idct_s16(c.data(), sa + 5, 24);
      t->idct_s16(c.data(), sb + 5, 24);
      ASSERT_TRUE(std::equal(sa, sa + 8 * 24, sb)) << "idct_s16 block " << n;
      std::uint8_t ua[8 * 24] = {}, ub[8 * 24] = {};
      ref().idct_u8(c.data(), ua + 5, 24);
      t->idct_u8(c.data(), ub + 5, 24);
      ASSERT_TRUE(std::equal(ua, ua + 8 * 24, ub)) << "idct_u8 block " << n;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          ASSERT_EQ(ua[5 + y * 24 + x], std::clamp<int>(sa[5 + y * 24 + x], 0, 255));

      // Beyond -2048..2047 (a hand-made block) the variants still follow the
      // reference, whose intermediate keeps 32 bits.
      const std::vector<std::int16_t> wide =
          (n & 1) ? random_s16(rng, 64, -32768, 32767) : sparse_coefficients(rng, -32768, 32767);
      ref().idct_s16(wide.data(), sa, 8);
      t->idct_s16(wide.data(), sb, 8);
      ASSERT_TRUE(std::equal(sa, sa + 64, sb)) << "idct_s16 wide block " << n;
    }
  }
}

// ---------------------------------------------------------------------------
// Quantisation
// ---------------------------------------------------------------------------

const int kDefaultIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                               19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                               22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                               26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

int matrix_level(int f, int q, float r) {
  const double v = static_cast<double>(f) * (16.0 / q) * static_cast<double>(r);
  return std::clamp(static_cast<int>(std::trunc(v)), -2047, 2047);
}

void mismatch(std::int16_t c[64]) {
  long sum = 0;
  for (int i = 0; i < 64; ++i) sum += c[i];
  if (sum % 2 == 0) c[63] = static_cast<std::int16_t>(c[63] % 2 != 0 ? c[63] - 1 : c[63] + 1);
}

TEST(VideoQuant, WorkedValues) {
  // Default-matrix reciprocals rounded to six decimals, as the encoder keeps them.
  float recip[64];
  for (int i = 0; i < 64; ++i) recip[i] = static_cast<float>(std::round(1e6 / kDefaultIntra[i]) / 1e6);
  EXPECT_FLOAT_EQ(recip[2], 0.052632f);
  std::int16_t coef[64] = {}, level[64];
  coef[0] = 999;
  coef[1] = 40;   // W = 16, q = 1: trunc(40 x 16 x 0.0625) = 40
  coef[2] = -40;  // W = 19: trunc(-40 x 16 x 0.052632) = -33
  coef[63] = 2047;
  level[0] = 77;
  EXPECT_EQ(ref().quant_intra_ac(coef, level, 1, recip), 3);
  EXPECT_EQ(level[0], 77) << "the DC is the caller's";
  EXPECT_EQ(level[1], 40);
  EXPECT_EQ(level[2], -33);
  EXPECT_EQ(level[63], 394);  // trunc(2047 x 16 / 83.0...) with the rounded reciprocal 0.012048

  // Intra DC with every precision, both signs.
  EXPECT_EQ(vk::quant_intra_dc(1024, 0), 128);
  EXPECT_EQ(vk::quant_intra_dc(1027, 0), 128);
  EXPECT_EQ(vk::quant_intra_dc(1028, 0), 129);
  EXPECT_EQ(vk::quant_intra_dc(-1028, 0), -129);
  EXPECT_EQ(vk::quant_intra_dc(-1027, 0), -128);
  EXPECT_EQ(vk::quant_intra_dc(1023, 3), 1023);
  EXPECT_EQ(vk::quant_intra_dc(5, 2), 3);

  // Flat non-intra: q = 1 passes; otherwise trunc(F m / 65536), m = (65536 + q/2) / q.
  std::int16_t f[64] = {};
  f[0] = -3000;
  f[1] = 5;
  f[2] = -5;
  f[3] = 21;
  EXPECT_EQ(ref().quant_inter_flat(f, level, 1), 4);
  EXPECT_EQ(level[0], -2047);
  EXPECT_EQ(level[1], 5);
  EXPECT_EQ(ref().quant_inter_flat(f, level, 10), 2);
  EXPECT_EQ(level[1], 0);  // 5 x 6554 / 65536 = 0.5 -> 0
  EXPECT_EQ(level[3], 2);
  EXPECT_EQ(level[0], -300);

  // Inverse quantisation: truncation toward zero, saturation, mismatch control.
  std::uint8_t flat16[64];
  std::fill(flat16, flat16 + 64, 16);
  std::int16_t l[64] = {}, c[64];
  ref().dequant_inter(l, c, flat16, 1);
  EXPECT_EQ(c[63], 1) << "an all-zero block has an even sum";
  l[0] = -1;
  ref().dequant_inter(l, c, flat16, 1);
  EXPECT_EQ(c[0], -1);  // (-3 x 16 x 1) / 32 = -1.5 -> -1
  EXPECT_EQ(c[63], 0);  // sum odd: untouched
  l[0] = 2047;
  std::uint8_t w255[64];
  std::fill(w255, w255 + 64, 255);
  ref().dequant_inter(l, c, w255, 112);
  EXPECT_EQ(c[0], 2047);
  EXPECT_EQ(c[63], 0);
  std::int16_t il[64] = {};
  il[0] = 128;
  std::uint8_t wi[64];
  for (int i = 0; i < 64; ++i) wi[i] = static_cast<std::uint8_t>(kDefaultIntra[i]);
  ref().dequant_intra(il, c, wi, 8, 0);
  EXPECT_EQ(c[0], 1024);
  EXPECT_EQ(c[63], 1);
  il[0] = 255;
  il[63] = -1;  // 2 x -1 x 83 x 8 / 32 = -41.5 -> -41; the sum 255 - 41 is even, -41 odd -> -42
  ref().dequant_intra(il, c, wi, 8, 3);
  EXPECT_EQ(c[0], 255);
  EXPECT_EQ(c[63], -42);
  il[0] = 254;  // sum odd: untouched
  ref().dequant_intra(il, c, wi, 8, 3);
  EXPECT_EQ(c[63], -41);
}

TEST(VideoQuant, ReferencesFollowTheFormulas) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> wq(1, 255), qd(1, 112), prec(0, 3);
  for (int n = 0; n < 2000; ++n) {
    const int q = qd(rng);
    float recip[64];
    std::uint8_t w[64];
    for (int i = 0; i < 64; ++i) {
      w[i] = static_cast<std::uint8_t>(wq(rng));
      recip[i] = 1.0f / w[i];
    }
    const std::vector<std::int16_t> coef = random_s16(rng, 64, -2048, 2047);
    std::int16_t level[64];
    int count = ref().quant_intra_ac(coef.data(), level, q, recip), want = 0;
    for (int i = 1; i < 64; ++i) {
      ASSERT_EQ(level[i], matrix_level(coef[i], q, recip[i]));
      want += level[i] != 0;
    }
    ASSERT_EQ(count, want);
    count = ref().quant_inter_matrix(coef.data(), level, q, recip);
    want = 0;
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(level[i], matrix_level(coef[i], q, recip[i]));
      want += level[i] != 0;
    }
    ASSERT_EQ(count, want);
    count = ref().quant_inter_flat(coef.data(), level, q);
    want = 0;
    const long m = (65536 + q / 2) / q;
    for (int i = 0; i < 64; ++i) {
      const long e = q == 1 ? coef[i] : static_cast<long>(std::trunc(coef[i] * static_cast<double>(m) / 65536.0));
      ASSERT_EQ(level[i], std::clamp(e, -2047L, 2047L));
      want += level[i] != 0;
    }
    ASSERT_EQ(count, want);

    const std::vector<std::int16_t> lv = sparse_coefficients(rng, -2047, 2047);
    const int p = prec(rng);
    std::int16_t got[64], exp[64];
    ref().dequant_intra(lv.data(), got, w, q, p);
    exp[0] = static_cast<std::int16_t>(std::clamp(lv[0] * (8 >> p), -2048, 2047));
    for (int i = 1; i < 64; ++i)
      exp[i] = static_cast<std::int16_t>(
          std::clamp<long>(static_cast<long>(std::trunc(2.0 * lv[i] * w[i] * q / 32.0)), -2048, 2047));
    mismatch(exp);
    ASSERT_TRUE(std::equal(got, got + 64, exp)) << "dequant_intra " << n;
    ref().dequant_inter(lv.data(), got, w, q);
    for (int i = 0; i < 64; ++i) {
      const int s = (lv[i] > 0) - (lv[i] < 0);
      exp[i] = static_cast<std::int16_t>(
          std::clamp<long>(static_cast<long>(std::trunc((2.0 * lv[i] + s) * w[i] * q / 32.0)), -2048, 2047));
    }
    mismatch(exp);
    ASSERT_TRUE(std::equal(got, got + 64, exp)) << "dequant_inter " << n;
  }
}

TEST(VideoQuant, VariantsEqualTheScalarReference) {
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> wq(1, 255), qd(1, 112), prec(0, 3);
    for (int n = 0; n < 5000; ++n) {
      const int q = n < 112 ? n + 1 : qd(rng);
      float recip[64];
      std::uint8_t w[64];
      for (int i = 0; i < 64; ++i) {
        w[i] = static_cast<std::uint8_t>(wq(rng));
        recip[i] = (n & 1) ? 1.0f / w[i] : static_cast<float>(std::round(1e6 / w[i]) / 1e6);
      }
      const std::vector<std::int16_t> coef =
          (n & 2) ? random_s16(rng, 64, -32768, 32767) : random_s16(rng, 64, -2048, 2047);
      std::int16_t a[64], b[64];
      a[0] = b[0] = 0;
      ASSERT_EQ(ref().quant_intra_ac(coef.data(), a, q, recip), t->quant_intra_ac(coef.data(), b, q, recip));
      ASSERT_TRUE(std::equal(a + 1, a + 64, b + 1)) << "quant_intra_ac " << n;
      ASSERT_EQ(ref().quant_inter_matrix(coef.data(), a, q, recip), t->quant_inter_matrix(coef.data(), b, q, recip));
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "quant_inter_matrix " << n;
      ASSERT_EQ(ref().quant_inter_flat(coef.data(), a, q), t->quant_inter_flat(coef.data(), b, q));
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "quant_inter_flat " << n;
      // In place, as the encoder calls it.
      std::int16_t in_place[64];
      std::copy(coef.begin(), coef.end(), in_place);
      t->quant_inter_flat(in_place, in_place, q);
      ASSERT_TRUE(std::equal(a, a + 64, in_place));
      // The matrix forms in place too; quant_intra_ac leaves the DC slot alone.
      std::copy(coef.begin(), coef.end(), in_place);
      ASSERT_EQ(t->quant_intra_ac(in_place, in_place, q, recip), ref().quant_intra_ac(coef.data(), a, q, recip));
      ASSERT_EQ(in_place[0], coef[0]);
      ASSERT_TRUE(std::equal(a + 1, a + 64, in_place + 1)) << "quant_intra_ac in place " << n;
      std::copy(coef.begin(), coef.end(), in_place);
      ASSERT_EQ(t->quant_inter_matrix(in_place, in_place, q, recip), ref().quant_inter_matrix(coef.data(), a, q, recip));
      ASSERT_TRUE(std::equal(a, a + 64, in_place)) << "quant_inter_matrix in place " << n;

      const std::vector<std::int16_t> lv =
          (n & 4) ? sparse_coefficients(rng, -2047, 2047) : random_s16(rng, 64, -2047, 2047);
      const int p = prec(rng);
      ref().dequant_intra(lv.data(), a, w, q, p);
      t->dequant_intra(lv.data(), b, w, q, p);
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "dequant_intra " << n;
      ref().dequant_inter(lv.data(), a, w, q);
      t->dequant_inter(lv.data(), b, w, q);
      ASSERT_TRUE(std::equal(a, a + 64, b)) << "dequant_inter " << n;
    }
  }
}

TEST(VideoQuant, MatrixQuantisersEqualTheReferenceOnWholeNumbers) {
  // F x 16 / q x R landing on or next to a whole number (power-of-two weights,
  // F a multiple of q) is where a faster product could truncate the other way.
  struct Weight {
    int w;
    bool six_decimals;
  };
  const Weight weights[] = {{1, false}, {2, false}, {8, false}, {16, false}, {16, true}, {19, true},
                            {32, false}, {48, true}, {83, true}, {128, false}, {3, false}, {255, false}};
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> whole(-300, 300), nudge(-1, 1);
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    for (const Weight& wt : weights) {
      const float r = wt.six_decimals ? static_cast<float>(std::round(1e6 / wt.w) / 1e6) : 1.0f / wt.w;
      float recip[64];
      std::fill(recip, recip + 64, r);
      for (int q = 1; q <= 112; ++q) {
        std::int16_t coef[64], a[64], b[64];
        for (int i = 0; i < 64; ++i) {
          const long f = std::lround(whole(rng) * q * wt.w / 16.0) + (i % 3 == 0 ? nudge(rng) : 0);
          coef[i] = static_cast<std::int16_t>(std::clamp(f, -32768L, 32767L));
        }
        a[0] = b[0] = 5;
        ASSERT_EQ(t->quant_intra_ac(coef, b, q, recip), ref().quant_intra_ac(coef, a, q, recip));
        ASSERT_TRUE(std::equal(a, a + 64, b)) << "quant_intra_ac w " << wt.w << " q " << q;
        ASSERT_EQ(t->quant_inter_matrix(coef, b, q, recip), ref().quant_inter_matrix(coef, a, q, recip));
        ASSERT_TRUE(std::equal(a, a + 64, b)) << "quant_inter_matrix w " << wt.w << " q " << q;
      }
    }
  }
}

// Every quantiser scale and every reciprocal the encoder uses (1/W in single
// precision for a loaded matrix, six decimals for the default one, W 1..255)
// against every coefficient the forward transforms produce (-2048..2047): the
// variants equal the reference's double-precision product everywhere. (A
// variant may bracket the product in single precision and take the double one
// near whole numbers; this covers every place the bracket could be wrong.)
TEST(VideoQuant, MatrixQuantisersEqualTheReferenceOverTheEncodersRange) {
  std::vector<float> reciprocals;
  for (int w = 1; w <= 255; ++w) {
    reciprocals.push_back(1.0f / static_cast<float>(w));
    reciprocals.push_back(static_cast<float>(std::round(1e6 / w) / 1e6));
  }
  std::vector<const VideoTable*> tables;
  for (const VideoTable* t : runnable_tables())
    if (t != &ref()) tables.push_back(t);
  for (int q = 1; q <= 112; ++q) {
    const double step = 16.0 / q;
    for (const float r : reciprocals) {
      float recip[64];
      std::fill(recip, recip + 64, r);
      for (int first = -2048; first < 2048; first += 64) {
        std::int16_t coef[64], expected[64];
        int expected_count = 0;
        for (int i = 0; i < 64; ++i) {
          coef[i] = static_cast<std::int16_t>(first + i);
          const int l = static_cast<int>(static_cast<double>(coef[i]) * step * static_cast<double>(r));
          expected[i] = static_cast<std::int16_t>(l > 2047 ? 2047 : l < -2047 ? -2047 : l);
          expected_count += l != 0;
        }
        for (const VideoTable* t : tables) {
          std::int16_t level[64];
          const int count = t->quant_inter_matrix(coef, level, q, recip);
          ASSERT_TRUE(std::equal(level, level + 64, expected)) << t->name << " q " << q << " r " << r << " from " << first;
          ASSERT_EQ(count, expected_count) << t->name;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Statistics, metrics, prediction
// ---------------------------------------------------------------------------

TEST(VideoStats, ActivityAndBlockStatsWorkedValues) {
  // Lines alternating between 10 and 50: no field activity, full frame activity.
  std::vector<std::uint8_t> mb(16 * 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) mb[y * 16 + x] = (y & 1) ? 50 : 10;
  const vk::Activity a = ref().activity_u8(mb.data(), 16);
  EXPECT_EQ(a.field, 0u);
  EXPECT_EQ(a.frame, 14u * 16u * 40u);

  vk::BlockStats s[4];
  ref().mb_block_stats_u8(mb.data(), 16, true, s);
  EXPECT_EQ(s[0].sum, 640);
  EXPECT_EQ(s[0].var, 0);
  EXPECT_EQ(s[2].sum, 3200);
  ref().mb_block_stats_u8(mb.data(), 16, false, s);
  EXPECT_EQ(s[0].sum, 64 * 30);
  EXPECT_EQ(s[0].var, 400);  // mean 30, every sample 20 away

  // floor(sum_sq/64 - (sum/64)^2) on a block with a fractional variance.
  std::int16_t e[64] = {};
  e[0] = -3;  // sum -3, sum_sq 9: 9/64 - 9/4096 = 0.138 -> 0
  EXPECT_EQ(ref().block_stats_s16(e, 8).var, 0);
  e[1] = 255;
  e[2] = -256;  // sum -4, sum_sq 130570: 2040.16 - 0.0039 -> 2040
  const vk::BlockStats bs = ref().block_stats_s16(e, 8);
  EXPECT_EQ(bs.sum, -4);
  EXPECT_EQ(bs.var, 2040);
}

// The ends of the ranges: the largest sums and sums of squares the four-block
// forms must carry (flat blocks have no variance; a block of +-v halves has v^2).
TEST(VideoStats, MacroblockStatsAtTheEndsOfTheirRange) {
  struct Case {
    int a, b;  // values of the even and odd columns
  };
  const Case cases[] = {{4095, 4095}, {-4095, -4095}, {4095, -4095}, {-4095, 4094}, {255, 0}, {0, 255}, {255, 255}};
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    for (const Case& c : cases) {
      std::int16_t e[256];
      std::uint8_t u[256];
      for (int i = 0; i < 256; ++i) {
        e[i] = static_cast<std::int16_t>(i % 2 ? c.b : c.a);
        u[i] = static_cast<std::uint8_t>(std::clamp(i % 2 ? c.b : c.a, 0, 255));
      }
      for (bool field : {false, true}) {
        vk::BlockStats s[4];
        t->mb_block_stats_s16(e, 16, field, s);
        for (const vk::BlockStats& b : s) {
          EXPECT_EQ(b.sum, 32 * (c.a + c.b));
          EXPECT_EQ(b.var, (c.a - c.b) * (c.a - c.b) / 4);
        }
        if (c.a < 0 || c.b < 0 || c.a > 255 || c.b > 255) continue;
        t->mb_block_stats_u8(u, 16, field, s);
        for (const vk::BlockStats& b : s) {
          EXPECT_EQ(b.sum, 32 * (c.a + c.b));
          EXPECT_EQ(b.var, (c.a - c.b) * (c.a - c.b) / 4);
        }
      }
    }
  }
}

TEST(VideoPrediction, HalfSampleAveragesAreExact) {
  // Ones only where row and column are both odd: every 2x2 neighbourhood holds
  // three zeros and a one, whose exact mean (1 + 2) >> 2 is 0, while chained
  // rounded pair means would give 1 everywhere.
  std::vector<std::uint8_t> refpx(17 * 17);
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 17; ++x) refpx[y * 17 + x] = static_cast<std::uint8_t>((x & 1) && (y & 1));
  const std::vector<std::uint8_t> zeros(16 * 16, 0);
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::vector<std::uint8_t> out(16 * 16, 9);
    t->reconstruct(refpx.data(), 17, vk::kHalfX | vk::kHalfY, nullptr, 0, 16, 16, out.data(), 16);
    EXPECT_EQ(out, zeros);
    EXPECT_EQ(t->sad16_half(zeros.data(), 16, refpx.data(), 17, 16, vk::kHalfX | vk::kHalfY), 0u);
    EXPECT_EQ(t->sad16_half(zeros.data(), 16, refpx.data(), 17, 8, vk::kHalfX | vk::kHalfY), 0u);
    // Pair means round up: odd rows (H) or odd columns (V) become 1.
    EXPECT_EQ(t->sad16_half(zeros.data(), 16, refpx.data(), 17, 16, vk::kHalfX), 128u);
    EXPECT_EQ(t->sad16_half(zeros.data(), 16, refpx.data(), 17, 16, vk::kHalfY), 128u);
    std::int16_t err[16 * 8];
    t->pred_error(zeros.data(), 16, refpx.data(), 17, vk::kHalfX | vk::kHalfY, 16, 8, err, 16);
    EXPECT_TRUE(std::all_of(err, err + 16 * 8, [](std::int16_t v) { return v == 0; }));
  }
}

// A reference area of exactly the size a call may read, so that AddressSanitizer
// catches any read beyond it.
struct RefArea {
  std::vector<std::uint8_t> px;
  std::ptrdiff_t stride;
  RefArea(std::mt19937& rng, int width, int height, int half, int pad) {
    const int cols = width + (half & 1), rows = height + (half >> 1);
    stride = cols + pad;
    px = random_u8(rng, static_cast<std::size_t>((rows - 1) * stride + cols));
  }
};

TEST(VideoMetrics, CrossIsTheFourHalfSampleNeighbours) {
  // For each centre mode: how far the reads reach left of and above ref, and
  // each neighbour (left, right, above, below) as a full-sample offset and the
  // mode sad16_half measures it in.
  struct Case {
    int half, left, top;
    int n[4][3];
  };
  const int H = vk::kHalfX, V = vk::kHalfY;
  const Case cases[] = {
      {0, 1, 1, {{-1, 0, H}, {0, 0, H}, {0, -1, V}, {0, 0, V}}},
      {H, 0, 1, {{0, 0, 0}, {1, 0, 0}, {0, -1, H | V}, {0, 0, H | V}}},
      {V, 1, 0, {{-1, 0, H | V}, {0, 0, H | V}, {0, 0, 0}, {0, 1, 0}}},
      {H | V, 0, 0, {{0, 0, V}, {1, 0, V}, {0, 0, H}, {0, 1, H}}},
  };
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(8);
    for (int n = 0; n < 300; ++n) {
      const int pad = n % 4;
      for (int height : {8, 16}) {
        for (const Case& c : cases) {
          // An area exactly as large as the four reads reach, so that
          // AddressSanitizer sees a read beyond it. Every third round the
          // block and reference are flat extremes (sums at their largest).
          const std::ptrdiff_t stride = c.left + 17 + pad;
          std::vector<std::uint8_t> px = random_u8(rng, static_cast<std::size_t>((c.top + height) * stride + c.left + 17));
          std::vector<std::uint8_t> cur = random_u8(rng, static_cast<std::size_t>(24 * height));
          if (n % 3 == 2) {
            std::fill(px.begin(), px.end(), std::uint8_t{255});
            std::fill(cur.begin(), cur.end(), std::uint8_t{0});
          }
          const std::uint8_t* at = px.data() + c.top * stride + c.left;
          std::uint32_t got[4] = {}, reference[4] = {};
          t->sad16_cross(cur.data(), 24, at, stride, height, c.half, got);
          ref().sad16_cross(cur.data(), 24, at, stride, height, c.half, reference);
          for (int k = 0; k < 4; ++k) {
            const std::uint32_t expect =
                ref().sad16_half(cur.data(), 24, at + c.n[k][1] * stride + c.n[k][0], stride, height, c.n[k][2]);
            ASSERT_EQ(reference[k], expect) << "half " << c.half << " neighbour " << k;
            ASSERT_EQ(got[k], expect) << "half " << c.half << " neighbour " << k << " height " << height;
          }
        }
      }
    }
  }
}

TEST(VideoMetrics, CrossFullIsTheFourFullSampleNeighbours) {
  // Left, right, above, below as offsets in samples and rows.
  const int n[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(9);
    for (int round = 0; round < 300; ++round) {
      // Strides from the tightest (18 columns) to a field's doubled one.
      const std::ptrdiff_t stride = round % 5 == 4 ? 2 * 768 : 18 + round % 4;
      for (int height : {8, 16}) {
        // The area begins at the first sample read (column 0 of row -1) and
        // ends at the last (column 15 of row height), so that AddressSanitizer
        // sees a read beyond the four neighbours' blocks. Every third round
        // the block and reference are flat extremes (sums at their largest).
        std::vector<std::uint8_t> px = random_u8(rng, static_cast<std::size_t>((height + 1) * stride + 16));
        std::vector<std::uint8_t> cur = random_u8(rng, static_cast<std::size_t>(24 * height));
        if (round % 3 == 2) {
          const std::uint8_t high = 255, low = 0;
          std::fill(px.begin(), px.end(), round % 2 ? high : low);
          std::fill(cur.begin(), cur.end(), round % 2 ? low : high);
        }
        const std::uint8_t* at = px.data() + stride;
        std::uint32_t got[4] = {}, reference[4] = {};
        t->sad16_cross_full(cur.data(), 24, at, stride, height, got);
        ref().sad16_cross_full(cur.data(), 24, at, stride, height, reference);
        for (int k = 0; k < 4; ++k) {
          const std::uint32_t expect = ref().sad16(cur.data(), 24, at + n[k][1] * stride + n[k][0], stride, height);
          ASSERT_EQ(reference[k], expect) << "neighbour " << k;
          ASSERT_EQ(got[k], expect) << "neighbour " << k << " height " << height << " stride " << stride;
        }
      }
    }
  }
}

// The SADs of a search's later passes: sad16_cross_full3 (the full-sample
// neighbours but the one a step came from) and sad16_cross_hv (the
// four-sample neighbours of a half-sample position) against sad16 and
// sad16_half at each neighbour.
namespace {

// An area of `rows` rows from `top` rows above the block and `cols` columns
// from `left` columns left of it; random samples, or (flat) the largest
// distance from a block of the other extreme.
struct StepArea {
  std::vector<std::uint8_t> px, cur;
  const std::uint8_t* at;
  StepArea(std::mt19937& rng, int top, int left, int rows, int cols, std::ptrdiff_t stride, int height, int flat)
      : px(random_u8(rng, static_cast<std::size_t>((rows - 1) * stride + cols))),
        cur(random_u8(rng, static_cast<std::size_t>(24 * height))) {
    if (flat) {
      std::fill(px.begin(), px.end(), std::uint8_t(flat == 1 ? 255 : 0));
      std::fill(cur.begin(), cur.end(), std::uint8_t(flat == 1 ? 0 : 255));
    }
    at = px.data() + top * stride + left;
  }
};

constexpr int kDx[4] = {-1, 1, 0, 0};
constexpr int kDy[4] = {0, 0, -1, 1};

}  // namespace

TEST(VideoSearchSteps, CrossFull3IsTheFullSampleNeighboursButOne) {
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(21);
    for (int round = 0; round < 200; ++round) {
      const std::ptrdiff_t stride = round % 5 == 4 ? 2 * 768 : 18 + round % 4;
      for (int height : {8, 16}) {
        for (int skip = -1; skip < 4; ++skip) {
          // Rows -1..height; columns -1..16 (0..15 in rows -1 and height).
          StepArea a(rng, 1, 1, height + 2, 17, stride, height, round % 3 == 2 ? 1 + round % 2 : 0);
          std::uint32_t got[4] = {}, reference[4] = {};
          t->sad16_cross_full3(a.cur.data(), 24, a.at, stride, height, skip, got);
          ref().sad16_cross_full3(a.cur.data(), 24, a.at, stride, height, skip, reference);
          for (int k = 0; k < 4; ++k) {
            const std::uint32_t expect =
                k == skip ? UINT32_MAX : ref().sad16(a.cur.data(), 24, a.at + kDy[k] * stride + kDx[k], stride, height);
            ASSERT_EQ(reference[k], expect) << "skip " << skip << " neighbour " << k;
            ASSERT_EQ(got[k], expect) << "skip " << skip << " neighbour " << k << " height " << height << " stride "
                                      << stride;
          }
        }
      }
    }
  }
}

TEST(VideoSearchSteps, CrossHvIsTheFourSampleNeighbours) {
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(22);
    for (int round = 0; round < 200; ++round) {
      const int pad = round % 4;
      for (int height : {8, 16}) {
        for (int half = 0; half < 4; ++half) {
          // The reads reach one column left where the position is on a full
          // column, one row up where it is on a full row, and one column and
          // row past the block.
          const int left = half & vk::kHalfX ? 0 : 1, top = half & vk::kHalfY ? 0 : 1;
          const std::ptrdiff_t stride = round % 5 == 4 ? 2 * 768 : left + 17 + pad;
          StepArea a(rng, top, left, top + height + 1, left + 17, stride, height, round % 3 == 2 ? 1 + round % 2 : 0);
          std::uint32_t got[4] = {}, reference[4] = {};
          t->sad16_cross_hv(a.cur.data(), 24, a.at, stride, height, half, got);
          ref().sad16_cross_hv(a.cur.data(), 24, a.at, stride, height, half, reference);
          for (int k = 0; k < 4; ++k) {
            // The neighbour in half samples from the block's full-sample position.
            const int x = (half & 1) + kDx[k], y = (half >> 1) + kDy[k];
            const bool four = (x & 1) && (y & 1);
            const std::uint32_t expect =
                four ? ref().sad16_half(a.cur.data(), 24, a.at + (y >> 1) * stride + (x >> 1), stride, height,
                                        vk::kHalfX | vk::kHalfY)
                     : UINT32_MAX;
            ASSERT_EQ(reference[k], expect) << "half " << half << " neighbour " << k;
            ASSERT_EQ(got[k], expect) << "half " << half << " neighbour " << k << " height " << height << " stride "
                                      << stride;
          }
        }
      }
    }
  }
}

TEST(VideoMetrics, VariantsEqualTheScalarReference) {
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(3);
    for (int n = 0; n < 400; ++n) {
      const int pad = n % 5;
      for (int height : {8, 16}) {
        const std::vector<std::uint8_t> cur = random_u8(rng, static_cast<std::size_t>(16 * 2 * height));
        for (int half = 0; half < 4; ++half) {
          RefArea r(rng, 16, height, half, pad);
          ASSERT_EQ(ref().sad16_half(cur.data(), 32, r.px.data(), r.stride, height, half),
                    t->sad16_half(cur.data(), 32, r.px.data(), r.stride, height, half))
              << height << " " << half;
          vk::PredStats a[4], b[4];
          ref().pred_stats16(cur.data(), 32, r.px.data(), r.stride, height, half, a);
          t->pred_stats16(cur.data(), 32, r.px.data(), r.stride, height, half, b);
          for (int k = 0; k < height / 4; ++k) {
            ASSERT_EQ(a[k].pred_sum, b[k].pred_sum);
            ASSERT_EQ(a[k].sq_err, b[k].sq_err);
          }
        }
        RefArea r(rng, 16, height, 0, pad);
        ASSERT_EQ(ref().sad16(cur.data(), 16, r.px.data(), r.stride, height),
                  t->sad16(cur.data(), 16, r.px.data(), r.stride, height));
        // Four positions: separate areas (each read to its exact end), one
        // of them twice, as a search passes an unused slot.
        RefArea r1(rng, 16, height, 0, pad), r2(rng, 16, height, 0, pad);
        const std::uint8_t* four[4] = {r1.px.data(), r.px.data(), r2.px.data(), r1.px.data()};
        std::uint32_t sads[4];
        t->sad16_x4(cur.data(), 16, four, r.stride, height, sads);
        for (int k = 0; k < 4; ++k) ASSERT_EQ(sads[k], ref().sad16(cur.data(), 16, four[k], r.stride, height)) << k;
        ASSERT_EQ(ref().sad16(cur.data(), 16, r.px.data(), r.stride, height),
                  ref().sad16_half(cur.data(), 16, r.px.data(), r.stride, height, 0));
      }
      RefArea r8(rng, 8, 8, 0, pad);
      const std::vector<std::uint8_t> c8 = random_u8(rng, 8 * 8);
      ASSERT_EQ(ref().sad8x8(c8.data(), 8, r8.px.data(), r8.stride), t->sad8x8(c8.data(), 8, r8.px.data(), r8.stride));

      // Statistics and activity, u8 and s16, frame and field arrangement.
      const std::vector<std::uint8_t> mb = random_u8(rng, 16 * 16);
      const std::vector<std::int16_t> err = random_s16(rng, 16 * 16, -256, 255);
      const vk::Activity a1 = ref().activity_u8(mb.data(), 16), b1 = t->activity_u8(mb.data(), 16);
      ASSERT_EQ(a1.frame, b1.frame);
      ASSERT_EQ(a1.field, b1.field);
      const vk::Activity a2 = ref().activity_s16(err.data(), 16), b2 = t->activity_s16(err.data(), 16);
      ASSERT_EQ(a2.frame, b2.frame);
      ASSERT_EQ(a2.field, b2.field);
      for (bool field : {false, true}) {
        vk::BlockStats sa[4], sb[4];
        ref().mb_block_stats_u8(mb.data(), 16, field, sa);
        t->mb_block_stats_u8(mb.data(), 16, field, sb);
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(sa[k].sum == sb[k].sum && sa[k].var == sb[k].var);
        ref().mb_block_stats_s16(err.data(), 16, field, sa);
        t->mb_block_stats_s16(err.data(), 16, field, sb);
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(sa[k].sum == sb[k].sum && sa[k].var == sb[k].var);
        const std::ptrdiff_t s = field ? 32 : 16;
        const vk::BlockStats x = ref().block_stats_u8(mb.data() + 8, s), z = t->block_stats_u8(mb.data() + 8, s);
        ASSERT_TRUE(x.sum == z.sum && x.var == z.var);
        const std::vector<std::int16_t> big = random_s16(rng, 64, -4095, 4095);
        const vk::BlockStats x2 = ref().block_stats_s16(big.data(), 8), z2 = t->block_stats_s16(big.data(), 8);
        ASSERT_TRUE(x2.sum == z2.sum && x2.var == z2.var);
        const std::vector<std::int16_t> big_mb = random_s16(rng, 16 * 16, -4095, 4095);
        ref().mb_block_stats_s16(big_mb.data(), 16, field, sa);
        t->mb_block_stats_s16(big_mb.data(), 16, field, sb);
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(sa[k].sum == sb[k].sum && sa[k].var == sb[k].var);
      }
    }
  }
}

TEST(VideoPrediction, VariantsEqualTheScalarReference) {
  struct Size {
    int w, h;
  };
  const Size sizes[] = {{16, 16}, {16, 8}, {8, 8}, {8, 16}, {8, 4}};
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    std::mt19937 rng(21);
    for (int n = 0; n < 150; ++n) {
      for (Size sz : sizes) {
        for (int half = 0; half < 4; ++half) {
          const int half_b = (half + n) & 3;
          SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h) + " mode " + std::to_string(half));
          RefArea ra(rng, sz.w, sz.h, half, n % 3), rb(rng, sz.w, sz.h, half_b, 1);
          const std::vector<std::uint8_t> cur = random_u8(rng, static_cast<std::size_t>(sz.w * sz.h));
          // Output with a stride of twice the width, as the two-part field arrangement writes it.
          const std::ptrdiff_t os = 2 * sz.w;
          std::vector<std::int16_t> ea(static_cast<std::size_t>(os * sz.h), 7), eb = ea;
          ref().pred_error(cur.data(), sz.w, ra.px.data(), ra.stride, half, sz.w, sz.h, ea.data(), os);
          t->pred_error(cur.data(), sz.w, ra.px.data(), ra.stride, half, sz.w, sz.h, eb.data(), os);
          ASSERT_EQ(ea, eb);
          ref().pred_error_bi(cur.data(), sz.w, ra.px.data(), ra.stride, half, rb.px.data(), rb.stride, half_b,
                              sz.w, sz.h, ea.data(), os);
          t->pred_error_bi(cur.data(), sz.w, ra.px.data(), ra.stride, half, rb.px.data(), rb.stride, half_b, sz.w,
                           sz.h, eb.data(), os);
          ASSERT_EQ(ea, eb);

          const std::vector<std::int16_t> res = random_s16(rng, static_cast<std::size_t>(sz.w * sz.h), -300, 300);
          std::vector<std::uint8_t> da(static_cast<std::size_t>(os * sz.h), 9), db = da;
          for (const std::int16_t* r : {res.data(), static_cast<const std::int16_t*>(nullptr)}) {
            ref().reconstruct(ra.px.data(), ra.stride, half, r, sz.w, sz.w, sz.h, da.data(), os);
            t->reconstruct(ra.px.data(), ra.stride, half, r, sz.w, sz.w, sz.h, db.data(), os);
            ASSERT_EQ(da, db);
            ref().reconstruct_bi(ra.px.data(), ra.stride, half, rb.px.data(), rb.stride, half_b, r, sz.w, sz.w, sz.h,
                                 da.data(), os);
            t->reconstruct_bi(ra.px.data(), ra.stride, half, rb.px.data(), rb.stride, half_b, r, sz.w, sz.w, sz.h,
                              db.data(), os);
            ASSERT_EQ(da, db);
          }
          // Reconstruction undoes the prediction error.
          ref().pred_error(cur.data(), sz.w, ra.px.data(), ra.stride, half, sz.w, sz.h, ea.data(), sz.w);
          ref().reconstruct(ra.px.data(), ra.stride, half, ea.data(), sz.w, sz.w, sz.h, da.data(), sz.w);
          ASSERT_TRUE(std::equal(cur.begin(), cur.end(), da.begin()));
        }
      }
      // Copy, fill, zero of odd sizes leave everything around them alone.
      const int w = 1 + n % 23, h = 1 + n % 10;
      const std::vector<std::uint8_t> src = random_u8(rng, static_cast<std::size_t>(40 * 10));
      std::vector<std::uint8_t> a(40 * 10, 1), b = a;
      ref().copy_block_u8(src.data() + 1, 40, a.data() + 2, 40, w, h);
      t->copy_block_u8(src.data() + 1, 40, b.data() + 2, 40, w, h);
      ASSERT_EQ(a, b);
      ref().fill_block_u8(a.data() + 3, 40, w, h, 200);
      t->fill_block_u8(b.data() + 3, 40, w, h, 200);
      ASSERT_EQ(a, b);
      std::vector<std::int16_t> sa(40 * 10, 5), sb = sa;
      ref().zero_block_s16(sa.data() + 1, 40, w, h);
      t->zero_block_s16(sb.data() + 1, 40, w, h);
      ASSERT_EQ(sa, sb);
      ASSERT_EQ(std::count(sa.begin(), sa.end(), 0), w * h);
    }
  }
}

TEST(VideoDispatch, PublicFunctionsUseAVariantOfThisProcessor) {
  // The table the inline public functions call through is the one this
  // processor and VK_FORCE_SCALAR select.
  EXPECT_EQ(&vk::video_active(), vk::video_table(vk::active_level()));
  std::mt19937 rng(1);
  const std::vector<std::uint8_t> a = random_u8(rng, 256), b = random_u8(rng, 256);
  EXPECT_EQ(vk::sad16(a.data(), 16, b.data(), 16, 16), ref().sad16(a.data(), 16, b.data(), 16, 16));
  std::int16_t c[64];
  vk::fdct8x8_u8(a.data(), 16, c);
  std::int16_t d[64];
  ref().fdct_u8(a.data(), 16, d);
  EXPECT_TRUE(std::equal(c, c + 64, d));
}

// ---------------------------------------------------------------------------
// Run-level code tables
// ---------------------------------------------------------------------------

// The published code tables (CSV) that the run-level tables are checked against.
const std::string kTablesDir = std::string(VAV_TESTS_SOURCE_DIR) + "/tables";

struct CsvCode {
  int run, level;
  std::string bits;
};

std::vector<CsvCode> read_coef_rows(const std::string& path) {
  std::vector<CsvCode> rows;
  std::ifstream in(path);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) f.push_back(cell);
    if (f.size() >= 4 && f[0] == "coef") rows.push_back({std::stoi(f[1]), std::stoi(f[2]), f[3]});
  }
  return rows;
}

TEST(VideoRunLevel, ScanMaskMarksTheNonZeroLevelsInScanOrder) {
  // The zigzag order, a reversed and a shuffled one; the blocks: sparse, dense, saturated
  // (where a signed pack or a sign test would go wrong), all zero and a lone
  // last coefficient; every start offset within a cache line.
  std::uint8_t zigzag[64], reversed[64];
  for (int i = 0, k = 0; k < 15; ++k) {
    for (int j = 0; j <= k; ++j) {
      const int a = (k & 1) ? j : k - j, b = k - a;
      if (a < 8 && b < 8) zigzag[i++] = static_cast<std::uint8_t>(8 * a + b);
    }
  }
  for (int i = 0; i < 64; ++i) reversed[i] = static_cast<std::uint8_t>(63 - i);
  ASSERT_EQ(zigzag[2], 8);
  std::mt19937 rng(21);
  std::uint8_t shuffled[64];
  std::copy(reversed, reversed + 64, shuffled);
  std::shuffle(shuffled, shuffled + 64, rng);
  // What is not a permutation of 0..63 is refused.
  vk::ScanMask refused;
  std::uint8_t repeated[64], outside[64];
  std::copy(zigzag, zigzag + 64, repeated);
  repeated[63] = repeated[0];
  std::copy(zigzag, zigzag + 64, outside);
  outside[5] = 64;
  EXPECT_FALSE(vk::build_scan_mask(repeated, &refused));
  EXPECT_FALSE(vk::build_scan_mask(outside, &refused));
  std::vector<std::vector<std::int16_t>> blocks;
  for (int n = 0; n < 300; ++n) blocks.push_back(sparse_coefficients(rng, -2047, 2047));
  for (int n = 0; n < 50; ++n) blocks.push_back(random_s16(rng, 64, -32768, 32767));
  blocks.push_back(std::vector<std::int16_t>(64, -32768));
  blocks.push_back(std::vector<std::int16_t>(64, 32767));
  blocks.push_back(std::vector<std::int16_t>(64, 0));
  std::vector<std::int16_t> last(64, 0);
  last[63] = 1;
  blocks.push_back(last);
  for (const VideoTable* t : runnable_tables()) {
    SCOPED_TRACE(t->name);
    for (const std::uint8_t* scan : {zigzag, reversed, shuffled}) {
      vk::ScanMask scanMask;
      ASSERT_TRUE(vk::build_scan_mask(scan, &scanMask));
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t offset = b % 32;
        alignas(64) std::int16_t in[64 + 32];
        std::copy(blocks[b].begin(), blocks[b].end(), in + offset);
        std::uint64_t expect = 0;
        for (int i = 0; i < 64; ++i) {
          if (blocks[b][scan[i]] != 0) expect |= std::uint64_t{1} << i;
        }
        ASSERT_EQ(t->scan_mask(in + offset, scanMask), expect) << "block " << b;
      }
    }
  }
}

TEST(VideoRunLevel, TablesMatchTheCodeTableFiles) {
  const std::string dir = kTablesDir;
  const char* files[2] = {"/b14_dct_coefficients_table_zero.csv", "/b15_dct_coefficients_table_one.csv"};
  for (int table = 0; table < 2; ++table) {
    SCOPED_TRACE(files[table]);
    const std::vector<CsvCode> rows = read_coef_rows(dir + files[table]);
    ASSERT_EQ(rows.size(), 111u);
    vk::RunLevelTable t;
    ASSERT_TRUE(vk::build_run_level_table(table, &t));
    std::map<int, int> max_level;
    for (const CsvCode& r : rows) {
      max_level[r.run] = std::max(max_level[r.run], r.level);
      for (int sign : {1, -1}) {
        ASSERT_TRUE(t.has(r.run, sign * r.level));
        const vk::RunLevelCode c = t.code(r.run, sign * r.level);
        std::string bits;
        for (int i = static_cast<int>(c.length) - 1; i >= 0; --i) bits += ((c.code >> i) & 1) ? '1' : '0';
        EXPECT_EQ(bits, r.bits + (sign < 0 ? "1" : "0")) << "run " << r.run << " level " << sign * r.level;
      }
    }
    for (int run = 0; run <= vk::RunLevelTable::kMaxRun; ++run) {
      EXPECT_EQ(t.max_level[run], max_level[run]) << "run " << run;
      EXPECT_FALSE(t.has(run, max_level[run] + 1));
      EXPECT_FALSE(t.has(run, -(max_level[run] + 1)));
      EXPECT_FALSE(t.has(run, 0));
    }
    EXPECT_FALSE(t.has(32, 1));
  }
}

TEST(VideoRunLevel, EscapeAndRefusedRows) {
  vk::RunLevelTable t;
  ASSERT_TRUE(vk::build_run_level_table(0, &t));
  EXPECT_EQ(t.max_level[0], 40);
  EXPECT_FALSE(t.has(0, 2047));  // escaped
  EXPECT_EQ(vk::run_level_escape(0, -2047), (64u << 12) | 0x801u);
  EXPECT_EQ(vk::run_level_escape(63, 2047) >> 18, 1u);  // 000001 prefix
  EXPECT_EQ(vk::run_level_escape(5, 1), (69u << 12) | 1u);
  EXPECT_FALSE(vk::build_run_level_table(2, &t));

  const vk::RunLevelRow good[] = {{0, 1, 0x3, 2}, {0, 2, 0x4, 4}};
  ASSERT_TRUE(vk::build_run_level_table(good, 2, &t));
  EXPECT_EQ(t.code(0, -2).code, 0x9u);
  EXPECT_EQ(t.code(0, -2).length, 5u);
  const vk::RunLevelRow bad[][2] = {
      {{0, 1, 0x3, 2}, {0, 1, 0x4, 4}},   // repeated pair
      {{32, 1, 0x3, 2}, {0, 1, 0x4, 4}},  // run beyond the table
      {{0, 0, 0x3, 2}, {0, 1, 0x4, 4}},   // level 0
      {{0, 41, 0x3, 2}, {0, 1, 0x4, 4}},  // level beyond the lookup
      {{0, 1, 0x3, 17}, {0, 2, 0x4, 4}},  // too long
      {{0, 1, 0x8, 3}, {0, 2, 0x4, 4}},   // code wider than its length
      {{0, 1, 0x3, 2}, {0, 3, 0x4, 4}},   // level 2 missing below 3
  };
  for (const auto& rows : bad) {
    EXPECT_FALSE(vk::build_run_level_table(rows, 2, &t));
    EXPECT_EQ(t.max_level[0], 0) << "a refused table is left empty";
  }
}

}  // namespace
