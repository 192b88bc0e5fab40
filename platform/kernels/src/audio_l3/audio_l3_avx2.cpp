// AVX2 variants of the Layer III kernels: the long MDCT and the 576-line
// |x|^0.75 and quantiser eight lines at a time. The quantiser keeps a separate
// multiply and subtract (no fused form) so it rounds exactly as the reference.
#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC optimize("fp-contract=off")
#endif
#include <immintrin.h>

#include "audio_l3_internal.h"

namespace vk::audio_l3_detail {
namespace {

void mdct36_avx2(const float* in, float* out) {
  const float* c = mdct36_table();
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0;
  for (int n = 0; n < 36; ++n) {
    const __m256 x = _mm256_set1_ps(in[n]);
    a0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(c + n * 24), a0);
    a1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(c + n * 24 + 8), a1);
    a2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(c + n * 24 + 16), a2);
  }
  alignas(32) float t[24];
  _mm256_store_ps(t, a0);
  _mm256_store_ps(t + 8, a1);
  _mm256_store_ps(t + 16, a2);
  for (int k = 0; k < 18; ++k) out[k] = t[k];
}

float abs_pow34_avx2(const float* x, float* a, float* p, int n) {
  const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 m = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_and_ps(_mm256_loadu_ps(x + i), mask);
    const __m256 r = _mm256_sqrt_ps(_mm256_mul_ps(v, _mm256_sqrt_ps(v)));
    _mm256_storeu_ps(a + i, v);
    _mm256_storeu_ps(p + i, r);
    m = _mm256_max_ps(m, r);
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, m);
  float mx = t[0];
  for (int j = 1; j < 8; ++j) mx = t[j] > mx ? t[j] : mx;
  if (i < n) {
    const float r = kAudioL3Scalar.abs_pow34(x + i, a + i, p + i, n - i);
    mx = r > mx ? r : mx;
  }
  return mx;
}

int quantize_avx2(const float* p, float step, std::int16_t* ix, int n, int maxValue) {
  const __m256 s = _mm256_set1_ps(step), off = _mm256_set1_ps(0.0946f);
  const __m256 top = _mm256_set1_ps(static_cast<float>(maxValue)), zero = _mm256_setzero_ps();
  __m256i m = _mm256_setzero_si256();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 v0 = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(p + i), s), off);
    __m256 v1 = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(p + i + 8), s), off);
    v0 = _mm256_min_ps(_mm256_max_ps(v0, zero), top);
    v1 = _mm256_min_ps(_mm256_max_ps(v1, zero), top);
    // packs works per 128-bit lane; the permute puts the lines back in order.
    __m256i q = _mm256_packs_epi32(_mm256_cvtps_epi32(v0), _mm256_cvtps_epi32(v1));
    q = _mm256_permute4x64_epi64(q, 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ix + i), q);
    m = _mm256_max_epi16(m, q);
  }
  alignas(32) std::int16_t t[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(t), m);
  int mx = 0;
  for (int j = 0; j < 16; ++j) mx = t[j] > mx ? t[j] : mx;
  if (i < n) {
    const int r = kAudioL3Sse2.quantize(p + i, step, ix + i, n - i, maxValue);
    mx = r > mx ? r : mx;
  }
  return mx;
}

}  // namespace

const AudioL3Table kAudioL3Avx2 = {mdct36_avx2, mdct12_sse2, abs_pow34_avx2, quantize_avx2};

}  // namespace vk::audio_l3_detail
