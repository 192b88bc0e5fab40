// Audio kernels against double-precision direct forms, and every SIMD level
// against the scalar reference, within the errors vk/audio.h states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vk/audio.h"

namespace {

// Counts up from 0 to the detected level, so no table is run that needs instructions this
// processor lacks. The level values must be consecutive for the cast to hold.
std::vector<vk::Level> levels() {
  std::vector<vk::Level> out;
  for (int l = 0; l <= static_cast<int>(vk::detected_level()); ++l) out.push_back(static_cast<vk::Level>(l));
  return out;
}

// The analysis filter exactly as the standard writes it: shift the FIFO, window,
// fold, matrix, in double precision over the published window.
const double kWindowC[512] = {
#include "../../platform/kernels/src/audio/analysis_window.inc"
};
std::vector<double> load_window() { return std::vector<double>(kWindowC, kWindowC + 512); }

// The caller must fill c before the first run. x keeps the last 512 samples, newest first, between
// calls, so blocks must be passed in stream order.
struct DirectPolyphase {
  std::vector<double> c, x = std::vector<double>(512, 0.0);
  void run(const float* in, double* out) {
    // Going from the top down reads each old sample before it is overwritten.
    for (int i = 511; i >= 32; --i) x[i] = x[i - 32];
    // The block is stored reversed: in[31], the newest, lands in x[0] and in[0] in x[31].
    for (int i = 0; i < 32; ++i) x[31 - i] = in[i];
    double z[512], y[64];
    for (int i = 0; i < 512; ++i) z[i] = c[i] * x[i];
    for (int i = 0; i < 64; ++i) {
      y[i] = 0;
      // Folds 512 products into 64 sums, each of eight values 64 apart: y[0] takes z[0], z[64] and
      // so on to z[448].
      for (int j = 0; j < 8; ++j) y[i] += z[i + 64 * j];
    }
    for (int k = 0; k < 32; ++k) {
      double s = 0;
      for (int i = 0; i < 64; ++i) s += std::cos((2 * k + 1) * (i - 16) * M_PI / 64) * y[i];
      // Brings input in the 16-bit range to a scale of one, the scale on which the 1e-6 bound
      // below applies.
      out[k] = s / 32768.0;
    }
  }
};

TEST(AudioKernels, PolyphaseMatchesDirectFormAtEveryLevel) {
  DirectPolyphase ref;
  ref.c = load_window();
  ASSERT_EQ(ref.c.size(), 512u);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-32768.0f, 32767.0f);
  // Sixty blocks fill the 512-sample history after 16 and leave 44 that run with it full.
  std::vector<float> input(32 * 60);
  for (auto& v : input) v = std::round(d(rng));
  std::vector<double> expect(input.size());
  for (size_t b = 0; b < input.size() / 32; ++b) ref.run(&input[32 * b], &expect[32 * b]);
  for (vk::Level l : levels()) {
    const vk::AudioTable* t = vk::audio_table(l);
    // Each level starts from a fresh state, as the reference did, since earlier blocks affect
    // later output.
    auto* st = new vk::PolyphaseState;
    vk::polyphase_init(st);
    double worst = 0;
    for (size_t b = 0; b < input.size() / 32; ++b) {
      float out[32];
      t->polyphase_analyze(st, &input[32 * b], out);
      for (int k = 0; k < 32; ++k) worst = std::max(worst, std::fabs(out[k] - expect[32 * b + k]));
    }
    EXPECT_LT(worst, 1e-6) << vk::level_name(l);
    delete st;
  }
}

TEST(AudioKernels, PolyphaseStateMovesWithMemcpy) {
  auto* a = new vk::PolyphaseState;
  auto* b = new vk::PolyphaseState;
  vk::polyphase_init(a);
  float in[32], oa[32], ob[32];
  // Twenty blocks are 640 samples, enough to replace the whole 512-sample history before the copy.
  for (int r = 0; r < 20; ++r) {
    for (int i = 0; i < 32; ++i) in[i] = std::sin(0.1f * (32 * r + i)) * 20000.0f;
    vk::polyphase_analyze(a, in, oa);
  }
  std::memcpy(static_cast<void*>(b), a, sizeof *a);
  // The original advances first, so a copy that still pointed into its storage would see changed
  // history and give a different answer.
  vk::polyphase_analyze(a, in, oa);
  vk::polyphase_analyze(b, in, ob);
  EXPECT_EQ(0, std::memcmp(oa, ob, sizeof oa));
  delete a;
  delete b;
}

TEST(AudioKernels, RealFftMatchesDftAtEveryLevel) {
  for (int order : {4, 8, 10}) {
    const int n = 1 << order;
    std::vector<unsigned char> spec(vk::rfft_spec_size(order) + 16);
    // Rounds up to a multiple of 16 within the spare bytes: an address ending in hex 9 moves on by
    // 7.
    void* sp = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(spec.data()) + 15) & ~uintptr_t{15});
    vk::rfft_init(sp, order);
    std::mt19937 rng(order);
    std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
    // The output holds n / 2 + 1 complex bins as real and imaginary pairs: 9 bins, or 18 floats,
    // for n = 16.
    std::vector<float> x(n), out(n + 2), work(n);
    double l1 = 0;
    for (auto& v : x) {
      v = d(rng);
      l1 += std::fabs(v);
    }
    for (vk::Level l : levels()) {
      vk::audio_table(l)->rfft_forward(sp, x.data(), out.data(), work.data());
      double worst = 0;
      for (int k = 0; k <= n / 2; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < n; ++i) {
          re += x[i] * std::cos(2 * M_PI * k * i / n);
          im -= x[i] * std::sin(2 * M_PI * k * i / n);
        }
        worst = std::max({worst, std::fabs(re - out[2 * k]), std::fabs(im - out[2 * k + 1])});
      }
      // No bin can exceed the sum of the input magnitudes, so the bound grows with the input and
      // the length.
      EXPECT_LT(worst, 2e-6 * l1) << "order " << order << " " << vk::level_name(l);
    }
  }
}

TEST(AudioKernels, VectorOperationsMatchScalar) {
  const vk::AudioTable* s = vk::audio_table(vk::Level::Scalar);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-100.0f, 100.0f);
  // Lengths 1, 7, 31 and 513 are not multiples of 4 or 8, so vector loops must also get their
  // leftover elements right.
  for (int n : {1, 7, 8, 31, 128, 513}) {
    std::vector<float> a(2 * n), b(2 * n), r1(2 * n), r2(2 * n);
    for (auto& v : a) v = d(rng);
    for (auto& v : b) v = d(rng);
    std::vector<int16_t> pcm(3 * n);
    // Values reach at most 100 * 300 = 30000, which fits in int16_t.
    for (auto& v : pcm) v = static_cast<int16_t>(d(rng) * 300);
    for (vk::Level l : levels()) {
      const vk::AudioTable* t = vk::audio_table(l);
      SCOPED_TRACE(std::string(vk::level_name(l)) + " n=" + std::to_string(n));
      // The allowance is relative plus absolute: a scalar result of 100 may differ by 1e-4 +
      // abs_tol.
      auto same = [&](auto f, double abs_tol = 1e-6) {
        f(s, r1.data());
        f(t, r2.data());
        for (int i = 0; i < n; ++i) EXPECT_NEAR(r1[i], r2[i], 1e-6 * std::fabs(r1[i]) + abs_tol) << i;
      };
      same([&](const vk::AudioTable* x, float* o) { x->vmul(a.data(), b.data(), o, n); });
      same([&](const vk::AudioTable* x, float* o) { x->vscale(a.data(), 0.37f, o, n); });
      same([&](const vk::AudioTable* x, float* o) { x->power_spectrum(a.data(), o, n); });
      same([&](const vk::AudioTable* x, float* o) { x->complex_magnitude(a.data(), o, n); });
      same([&](const vk::AudioTable* x, float* o) { x->vmax_const(a.data(), 3.0f, o, n); });
      same([&](const vk::AudioTable* x, float* o) { x->deinterleave_s16(pcm.data(), 3, 2, n, o); });
      // Each product can reach 1e4 and n of them are added, so rounding may grow with n: the
      // allowance is 0.8 for n = 8.
      same([&](const vk::AudioTable* x, float* o) { x->matvec(a.data(), b.data(), o, 2, n); }, 1e-5 * 1e4 * n);
      EXPECT_NEAR(s->vsum(a.data(), n), t->vsum(a.data(), n), 1e-5 * 100 * n);
      EXPECT_NEAR(s->vdot(a.data(), b.data(), n), t->vdot(a.data(), b.data(), n), 1e-5 * 1e4 * n);
      // A maximum picks one of the inputs without rounding, so the results must be equal.
      EXPECT_EQ(s->vmax_abs(a.data(), n), t->vmax_abs(a.data(), n));
    }
  }
}

}  // namespace
