// AVX2/FMA variants of the audio kernels that pay: the polyphase filter bank,
// spectra and the reductions of the psychoacoustic model.
#include <immintrin.h>

#include <cmath>

#include "audio_internal.h"

namespace vk::audio_detail {
namespace {

// Folds the eight lanes to one value: upper half onto lower, then the two pairs, then the last
// two. The additions do not run left to right, so rounding can differ from a plain scalar loop.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Takes 32 new samples, folds the last 512 windowed samples into 64 sums and multiplies those by a
// 32x64 matrix to give 32 outputs. pos must be a multiple of 32 from 0 to 480, so ring needs 1024
// floats.
void polyphase_avx2(PolyphaseState* s, const float* in, float* out) {
  int p = s->pos;
  for (int i = 0; i < 32; i += 8) {
    const __m256 v = _mm256_loadu_ps(in + i);
    _mm256_storeu_ps(s->ring + p + i, v);
    // The second copy, 512 further on, lets any 512-sample span starting at pos be read without
    // wrapping.
    _mm256_storeu_ps(s->ring + p + i + 512, v);
  }
  // After the step p points at the oldest sample. With p = 480 the block goes to 480..511 and
  // 992..1023, p wraps to 0, and x[0..511] then runs from oldest to newest.
  p = (p + 32) & 511;
  s->pos = p;
  const float* x = s->ring + p;
  const float* w = polyphase_window();
  __m256 y[8];
  // The window, like the matrix below, is read with aligned loads, so both tables must start on a
  // 32-byte boundary; the ring needs no alignment.
  for (int v = 0; v < 8; ++v) y[v] = _mm256_mul_ps(_mm256_loadu_ps(x + 8 * v), _mm256_load_ps(w + 8 * v));
  for (int j = 1; j < 8; ++j) {
    for (int v = 0; v < 8; ++v) {
      const int o = 64 * j + 8 * v;
      y[v] = _mm256_fmadd_ps(_mm256_loadu_ps(x + o), _mm256_load_ps(w + o), y[v]);
    }
  }
  const float* mr = polyphase_matrix();
  for (int k = 0; k < 32; k += 4) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int v = 0; v < 8; ++v) {
      // Four matrix rows share one pass over y, each with its own accumulator, so the sums do not
      // wait on one another.
      a0 = _mm256_fmadd_ps(_mm256_load_ps(mr + (k + 0) * 64 + 8 * v), y[v], a0);
      a1 = _mm256_fmadd_ps(_mm256_load_ps(mr + (k + 1) * 64 + 8 * v), y[v], a1);
      a2 = _mm256_fmadd_ps(_mm256_load_ps(mr + (k + 2) * 64 + 8 * v), y[v], a2);
      a3 = _mm256_fmadd_ps(_mm256_load_ps(mr + (k + 3) * 64 + 8 * v), y[v], a3);
    }
    out[k] = hsum(a0);
    out[k + 1] = hsum(a1);
    out[k + 2] = hsum(a2);
    out[k + 3] = hsum(a3);
  }
}

// Splits 8 interleaved complex values into their real and imaginary parts.
inline void load_complex(const float* x, __m256& re, __m256& im) {
  const __m256 lo = _mm256_loadu_ps(x), hi = _mm256_loadu_ps(x + 8);
  // The shuffle works within 128-bit halves, so the real parts come out as 0 1 4 5 2 3 6 7; the
  // 64-bit permute below swaps the middle pairs to restore 0..7.
  const __m256 r = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 i = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  re = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), _MM_SHUFFLE(3, 1, 2, 0)));
  im = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(i), _MM_SHUFFLE(3, 1, 2, 0)));
}

void power_spectrum_avx2(const float* x, float* out, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 re, im;
    load_complex(x + 2 * i, re, im);
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)));
  }
  // Finishes the last n % 8 bins, so no load goes past the 2 * n floats of x: n = 10 takes one
  // vector block and two scalar steps.
  for (; i < n; ++i) out[i] = x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1];
}

void complex_magnitude_avx2(const float* x, float* out, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 re, im;
    load_complex(x + 2 * i, re, im);
    _mm256_storeu_ps(out + i, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im))));
  }
  for (; i < n; ++i) out[i] = std::sqrt(x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1]);
}

void vmul_avx2(const float* a, const float* b, float* out, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

void vscale_avx2(const float* a, float c, float* out, int n) {
  const __m256 cv = _mm256_set1_ps(c);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(a + i), cv));
  for (; i < n; ++i) out[i] = a[i] * c;
}

void vmax_const_avx2(const float* a, float c, float* out, int n) {
  const __m256 cv = _mm256_set1_ps(c);
  int i = 0;
  // max(c, a) keeps a NaN-free input's order of the scalar "a > c ? a : c".
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_max_ps(cv, _mm256_loadu_ps(a + i)));
  for (; i < n; ++i) out[i] = a[i] > c ? a[i] : c;
}

// Keeps eight partial sums and adds the tail after folding them, so the result can differ in the
// last bits from an in-order sum. An empty input gives 0.
float vsum_avx2(const float* a, int n) {
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(a + i));
  float s = hsum(acc);
  for (; i < n; ++i) s += a[i];
  return s;
}

float vdot_avx2(const float* a, const float* b, int n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
  int i = 0;
  // Two accumulators let one multiply-add start before the previous one has finished. For n = 27
  // this loop takes 16 elements, the next 8 and the scalar tail 3.
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  float s = hsum(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float vmax_abs_avx2(const float* a, int n) {
  // Clearing the sign bit gives the absolute value without a branch.
  const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  // Starting from zero is sound because absolute values are never below it, and it makes an empty
  // input return 0.
  __m256 m = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_and_ps(mask, _mm256_loadu_ps(a + i)));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  float r = _mm_cvtss_f32(h);
  for (; i < n; ++i) {
    const float v = std::fabs(a[i]);
    if (v > r) r = v;
  }
  return r;
}

// Radix-2 stages of four butterflies at a time (from length 8 on); the loads,
// the first two stages and the split stay scalar.
void rfft_forward_avx2(const void* spec, const float* in, float* out, float* work) {
  const int m = static_cast<const RfftHeader*>(spec)->m;
  const float* tw = rfft_tw(spec);
  rfft_load(spec, in, work);
  int len = 2;
  // Lengths 2 and 4 have only one or two butterflies per group, too few for a vector of four. len
  // carries over into the next loop, so the stages still run in ascending order.
  for (; len <= m && len < 8; len <<= 1) rfft_stage_scalar(spec, work, len);
  for (; len <= m; len <<= 1) {
    const int half = len >> 1;
    // A stage of length len uses every step-th twiddle of the table for m. With m = 16 and len =
    // 8, step is 2 and k = 0..3 picks entries 0, 2, 4 and 6; only the last stage has them side by
    // side for a direct load.
    const int step = m / len;
    for (int base = 0; base < m; base += len) {
      for (int k = 0; k < half; k += 4) {
        const float* t = tw + 2 * k * step;
        const int s2 = 2 * step;
        const __m256 w = step == 1 ? _mm256_loadu_ps(t)
                                   : _mm256_setr_ps(t[0], t[1], t[s2], t[s2 + 1], t[2 * s2], t[2 * s2 + 1], t[3 * s2],
                                                    t[3 * s2 + 1]);
        float* a = work + 2 * (base + k);
        float* b = work + 2 * (base + k + half);
        const __m256 bv = _mm256_loadu_ps(b);
        const __m256 av = _mm256_loadu_ps(a);
        const __m256 wre = _mm256_moveldup_ps(w), wim = _mm256_movehdup_ps(w);
        const __m256 bsw = _mm256_permute_ps(bv, 0xB1);
        // Complex product b * w: even lanes get b.re * w.re - b.im * w.im, odd lanes b.im * w.re +
        // b.re * w.im, which is why bsw holds b with its parts swapped.
        const __m256 tv = _mm256_fmaddsub_ps(bv, wre, _mm256_mul_ps(bsw, wim));
        // Both a and b were loaded before either store, so the butterfly can update work in place.
        _mm256_storeu_ps(b, _mm256_sub_ps(av, tv));
        _mm256_storeu_ps(a, _mm256_add_ps(av, tv));
      }
    }
  }
  rfft_split_out(spec, work, out);
}

// m is stored row by row with n floats per row. y must not overlap x or m, since each result is
// written while later rows still need them. The cast widens the row offset before the multiply
// where long is wider than int.
void matvec_avx2(const float* m, const float* x, float* y, int rows, int n) {
  for (int r = 0; r < rows; ++r) y[r] = vdot_avx2(m + static_cast<long>(r) * n, x, n);
}

}  // namespace

// Entries are matched to the fields of AudioTable by position. Several share a signature, such as
// the power and magnitude kernels, so swapping them would still compile. Calling the AVX2 entries
// needs a CPU with AVX2 and FMA.
const AudioTable kAudioAvx2 = {
    polyphase_avx2,  rfft_forward_avx2,   deinterleave_s16_scalar, vmul_avx2,
    vscale_avx2,     power_spectrum_avx2, complex_magnitude_avx2,  vmax_const_avx2,
    vsum_avx2,       vdot_avx2,           vmax_abs_avx2,           matvec_avx2,
};

}  // namespace vk::audio_detail
