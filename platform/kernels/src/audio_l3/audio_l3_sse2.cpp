// SSE2 variants of the Layer III kernels: MDCTs over the transposed cosine
// tables (no horizontal sums), |x|^0.75 and the quantiser four lines at a time.
#include <emmintrin.h>

#include "audio_l3_internal.h"

namespace vk::audio_l3_detail {
namespace {

// Computes the Layer III transforms, the 0.75 power and the quantiser with 128-bit vectors. The
// transforms spread one input sample over a vector and add its products with a table row, so each
// lane is already a finished output. The two line kernels handle whole vectors first and pass the
// rest to the scalar table, then merge both maxima.
void mdct36_sse2(const float* in, float* out) {
  const float* c = mdct36_table();
  __m128 a[6];
  for (auto& v : a) v = _mm_setzero_ps();
  for (int n = 0; n < 36; ++n) {
    const __m128 x = _mm_set1_ps(in[n]);
    // The table struct has no alignment attribute, so its rows are read with unaligned loads.
    for (int j = 0; j < 6; ++j) a[j] = _mm_add_ps(a[j], _mm_mul_ps(x, _mm_loadu_ps(c + n * 24 + 4 * j)));
  }
  // The vectors carry 24 lanes but out has room for 18; the copy drops the six padding lanes.
  alignas(16) float t[24];
  for (int j = 0; j < 6; ++j) _mm_store_ps(t + 4 * j, a[j]);
  for (int k = 0; k < 18; ++k) out[k] = t[k];
}

}  // namespace

// Not in the unnamed namespace because the AVX2 table uses this function as well.
void mdct12_sse2(const float* in, float* out) {
  const float* c = mdct12_table();
  __m128 a0 = _mm_setzero_ps(), a1 = a0;
  for (int n = 0; n < 12; ++n) {
    const __m128 x = _mm_set1_ps(in[n]);
    a0 = _mm_add_ps(a0, _mm_mul_ps(x, _mm_loadu_ps(c + n * 8)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(x, _mm_loadu_ps(c + n * 8 + 4)));
  }
  alignas(16) float t[8];
  _mm_store_ps(t, a0);
  _mm_store_ps(t + 4, a1);
  for (int k = 0; k < 6; ++k) out[k] = t[k];
}

namespace {

float abs_pow34_sse2(const float* x, float* a, float* p, int n) {
  // Clearing the top bit of a float gives its absolute value.
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 m = _mm_setzero_ps();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_and_ps(_mm_loadu_ps(x + i), mask);
    const __m128 r = _mm_sqrt_ps(_mm_mul_ps(v, _mm_sqrt_ps(v)));
    _mm_storeu_ps(a + i, v);
    _mm_storeu_ps(p + i, r);
    m = _mm_max_ps(m, r);
  }
  alignas(16) float t[4];
  _mm_store_ps(t, m);
  float mx = t[0];
  for (int j = 1; j < 4; ++j) mx = t[j] > mx ? t[j] : mx;
  // Up to three lines remain; their maximum has to be merged or a peak at the end of the run would
  // be lost.
  if (i < n) {
    const float r = kAudioL3Scalar.abs_pow34(x + i, a + i, p + i, n - i);
    mx = r > mx ? r : mx;
  }
  return mx;
}

int quantize_sse2(const float* p, float step, std::int16_t* ix, int n, int maxValue) {
  const __m128 s = _mm_set1_ps(step), off = _mm_set1_ps(0.0946f), top = _mm_set1_ps(static_cast<float>(maxValue));
  const __m128 zero = _mm_setzero_ps();
  __m128i m = _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    // Multiply and subtract round separately, as in the scalar form; a fused step could move a
    // value across a rounding boundary.
    __m128 v0 = _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(p + i), s), off);
    __m128 v1 = _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(p + i + 4), s), off);
    v0 = _mm_min_ps(_mm_max_ps(v0, zero), top);
    v1 = _mm_min_ps(_mm_max_ps(v1, zero), top);
    // The conversion follows the current rounding mode, as nearbyint does, and the clamp
    // beforehand keeps values within the range of the 16-bit pack.
    const __m128i q = _mm_packs_epi32(_mm_cvtps_epi32(v0), _mm_cvtps_epi32(v1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i), q);
    m = _mm_max_epi16(m, q);
  }
  alignas(16) std::int16_t t[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(t), m);
  int mx = 0;
  for (int j = 0; j < 8; ++j) mx = t[j] > mx ? t[j] : mx;
  // Up to seven lines are left for the scalar quantiser.
  if (i < n) {
    const int r = kAudioL3Scalar.quantize(p + i, step, ix + i, n - i, maxValue);
    mx = r > mx ? r : mx;
  }
  return mx;
}

}  // namespace

const AudioL3Table kAudioL3Sse2 = {mdct36_sse2, mdct12_sse2, abs_pow34_sse2, quantize_sse2};

}  // namespace vk::audio_l3_detail
