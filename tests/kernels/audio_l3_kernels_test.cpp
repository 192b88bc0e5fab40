// Layer III kernels: the MDCTs against the double-precision definition, every
// SIMD level against the scalar reference (|x|^0.75 and the quantiser exactly),
// and the Huffman counting against the bits the writer emits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vk/audio_l3.h"

namespace {

std::vector<const vk::AudioL3Table*> tables() { return vk::runnable_tables(&vk::audio_l3_table); }

TEST(AudioL3Kernels, MdctMatchesDefinitionAtEveryLevel) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (const auto* t : tables()) {
    for (int trial = 0; trial < 50; ++trial) {
      float in[36], out[18];
      double sum = 0;
      for (float& v : in) {
        // Odd trials use values up to 1 and even ones up to 0.001. As the bound scales with the
        // sum of magnitudes, quiet input is held to the same relative accuracy.
        v = u(rng) * (trial % 2 ? 1.0f : 1e-3f);
        sum += std::fabs(v);
      }
      t->mdct36(in, out);
      for (int k = 0; k < 18; ++k) {
        double ref = 0;
        for (int n = 0; n < 36; ++n) ref += in[n] * std::cos(M_PI / 72 * (2 * n + 19) * (2 * k + 1));
        ASSERT_NEAR(out[k], ref, 1e-6 * sum) << k;
      }
      float s12[6];
      t->mdct12(in, s12);
      // The short transform is checked over the first 12 samples only, so its bound must not be
      // widened by the other 24.
      double sum12 = 0;
      for (int n = 0; n < 12; ++n) sum12 += std::fabs(in[n]);
      for (int k = 0; k < 6; ++k) {
        double ref = 0;
        for (int n = 0; n < 12; ++n) ref += in[n] * std::cos(M_PI / 24 * (2 * n + 7) * (2 * k + 1));
        ASSERT_NEAR(s12[k], ref, 1e-6 * sum12) << k;
      }
    }
  }
}

TEST(AudioL3Kernels, Pow34AndQuantiserEqualScalarExactly) {
  const auto* ref = vk::audio_l3_table(vk::Level::Scalar);
  std::mt19937 rng(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (const auto* t : tables()) {
    // 576 is a multiple of 16; 575, 17 and 3 leave elements over after whole vectors, and 3 is
    // shorter than one vector of four.
    for (int n : {576, 575, 17, 3}) {
      std::vector<float> x(n), a0(n), p0(n), a1(n), p1(n);
      // The scale cycles through seven powers of ten, from 1e-4 to 100, to mix small and large
      // values in one vector.
      for (int i = 0; i < n; ++i) x[i] = nd(rng) * std::pow(10.0f, static_cast<float>(i % 7) - 4.0f);
      if (n > 5) x[5] = 0.0f;
      const float m0 = ref->abs_pow34(x.data(), a0.data(), p0.data(), n);
      const float m1 = t->abs_pow34(x.data(), a1.data(), p1.data(), n);
      ASSERT_EQ(m0, m1);
      ASSERT_EQ(a0, a1);
      ASSERT_EQ(p0, p1);
      // Checks the scalar result itself against std::pow, since levels that agree could still
      // share an error.
      for (int i = 0; i < n; ++i) ASSERT_NEAR(p0[i], std::pow(std::fabs(x[i]), 0.75f), 2e-6f * (1.0f + p0[i]));
      for (float step : {1.0f, 37.5f, 1e4f, 1e7f}) {
        std::vector<std::int16_t> q0(n), q1(n);
        const int r0 = ref->quantize(p0.data(), step, q0.data(), n, 8206);
        // Both quantisers read p0, so a difference here can't come from the power step.
        const int r1 = t->quantize(p0.data(), step, q1.data(), n, 8206);
        ASSERT_EQ(r0, r1);
        ASSERT_EQ(q0, q1);
        for (int i = 0; i < n; ++i) {
          // The expected value before rounding: 1.0 at step 37.5 gives 37.4054, which rounds to
          // 37. The largest step drives most values to the 8206 cap.
          const double v = std::min(8206.0, std::max(0.0, static_cast<double>(p0[i]) * step - 0.0946));
          // Rounding moves a value by at most 0.5; the extra 1e-3 covers single-precision error.
          ASSERT_LE(std::fabs(q0[i] - v), 0.5 + 1e-3) << i;
        }
      }
    }
  }
}

// Ties round to even, as the quantiser's rule says (0.5 -> 0, 1.5 -> 2, 2.5 -> 2).
TEST(AudioL3Kernels, QuantiserRoundsTiesToEven) {
  // Subtracting 0.0946 turns the first four into ties. 0.59 becomes 0.4954, just under one, zero
  // goes negative and must give 0, and the last two lie above the cap and exactly on it.
  const float p[8] = {0.5946f, 1.5946f, 2.5946f, 3.5946f, 0.0f, 0.59f, 9000.0f, 8206.0946f};
  for (const auto* t : tables()) {
    std::int16_t q[8];
    t->quantize(p, 1.0f, q, 8, 8206);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[1], 2);
    EXPECT_EQ(q[2], 2);
    EXPECT_EQ(q[3], 4);
    EXPECT_EQ(q[4], 0);
    EXPECT_EQ(q[5], 0);
    EXPECT_EQ(q[6], 8206);
    EXPECT_EQ(q[7], 8206);
  }
}

// A small made-up prefix code (lengths only matter for counting; codes for writing).
struct ToyTable {
  std::uint8_t len[256];
  std::uint32_t code[256];
  ToyTable() {
    for (int i = 0; i < 256; ++i) {
      // Lengths run from 1 to 20 bits. Index 20 gets 1 + 4 + 1 = 6 bits and code 20; a code too
      // wide for its length is masked to fit.
      len[i] = static_cast<std::uint8_t>(1 + (i % 16) + (i / 16) % 5);
      code[i] = static_cast<std::uint32_t>(i) & ((1u << len[i]) - 1u);
    }
  }
};

TEST(AudioL3Kernels, CountsEqualWrittenBitsWithEscapes) {
  const ToyTable t;
  std::mt19937 rng(3);
  for (int linbits : {0, 1, 4, 13}) {
    for (int trial = 0; trial < 50; ++trial) {
      // Values are coded in pairs, so n is even; it can be 0, where both the count and the writer
      // must give 0 bits.
      const int n = 2 * static_cast<int>(rng() % 100);
      // The largest value an escape can hold: 4 linbits give 15 + 15 = 30, and 13 give 8206.
      const int top = linbits ? 15 + (1 << linbits) - 1 : 15;
      std::vector<std::int16_t> mag(n), sig(n);
      for (int i = 0; i < n; ++i) {
        mag[i] = static_cast<std::int16_t>(rng() % (top + 1));
        sig[i] = static_cast<std::int16_t>(rng() & 1 ? -mag[i] : mag[i]);
      }
      const int bits = linbits ? vk::l3_count_pairs_esc(mag.data(), n, t.len, linbits) : vk::l3_count_pairs(mag.data(), n, t.len);
      // The old bits are set to a pattern, so the fields read back must really have been
      // overwritten. At most 99 pairs of 48 bits, or 594 bytes, are written.
      std::vector<std::uint8_t> buf(2048, 0xAA);
      vk::L3BitSink s{buf.data(), buf.data() + buf.size(), 0, 0};
      vk::l3_write_pairs(&s, sig.data(), n, vk::L3PairTable{t.len, t.code}, linbits);
      ASSERT_EQ(s.bitPos, bits);
      // Read back the first pair's fields in the standard's order.
      if (n >= 2) {
        long pos = 0;
        auto get = [&](int k) {
          std::uint32_t v = 0;
          // Bits are read from the top of each byte down: position 10 is byte 1, shifted right by
          // 5.
          for (int i = 0; i < k; ++i, ++pos) v = (v << 1) | ((buf[pos >> 3] >> (7 - (pos & 7))) & 1u);
          return v;
        };
        const int x = mag[0], y = mag[1];
        // With linbits, 20 is coded as 15 and the remaining 5 follows. Exactly 15 also takes the
        // escape, with a remainder of 0.
        const int cx = linbits && x > 15 ? 15 : x, cy = linbits && y > 15 ? 15 : y;
        ASSERT_EQ(get(t.len[16 * cx + cy]), t.code[16 * cx + cy]);
        if (linbits && cx == 15) {
          ASSERT_EQ(get(linbits), static_cast<std::uint32_t>(x - 15));
        }
        if (x) {
          ASSERT_EQ(get(1), sig[0] < 0 ? 1u : 0u);
        }
        if (linbits && cy == 15) {
          ASSERT_EQ(get(linbits), static_cast<std::uint32_t>(y - 15));
        }
        if (y) {
          ASSERT_EQ(get(1), sig[1] < 0 ? 1u : 0u);
        }
      }
    }
  }
  // Quadruples: code, then one sign per non-zero value.
  std::uint8_t qlen[16], qcode[16];
  for (int i = 0; i < 16; ++i) {
    qlen[i] = static_cast<std::uint8_t>(1 + i % 6);
    qcode[i] = static_cast<std::uint8_t>(i & ((1 << qlen[i]) - 1));
  }
  std::vector<std::int16_t> q(40);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int16_t>(static_cast<int>(rng() % 3) - 1);
  std::vector<std::int16_t> qm(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) qm[i] = static_cast<std::int16_t>(std::abs(q[i]));
  int a = 0, b = 0;
  // The same length table is passed twice, so the two totals must agree, and both must include the
  // sign bits.
  vk::l3_count_quads(qm.data(), 40, qlen, qlen, &a, &b);
  std::vector<std::uint8_t> buf(64, 0);
  vk::L3BitSink s{buf.data(), buf.data() + buf.size(), 0, 0};
  vk::l3_write_quads(&s, q.data(), 40, qcode, qlen);
  EXPECT_EQ(s.bitPos, a);
  EXPECT_EQ(a, b);
  // The sink never writes past its end.
  std::vector<std::uint8_t> small(3, 0);
  // The sink ends after two of the three bytes. Writing 24 bits into that space of 16 must set the
  // overrun flag and leave the third byte at 0.
  vk::L3BitSink t2{small.data(), small.data() + 2, 0, 0};
  vk::l3_put_bits(&t2, 0xFFFFFF, 24);
  EXPECT_EQ(t2.overrun, 1);
  EXPECT_EQ(small[2], 0);
}

}  // namespace
