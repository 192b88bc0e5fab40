// SSE2 variants of the audio kernels that pay: the polyphase filter bank, the
// power spectrum and the dot products of the psychoacoustic model's spreading.
#include <emmintrin.h>

#include "audio_internal.h"

namespace vk::audio_detail {
namespace {

// Computes the filter bank, power spectrum, magnitude, dot product and matrix-vector kernels four
// floats at a time. The table at the end mixes these with scalar functions for the remaining
// slots, so a caller sees one complete set. Both filter bank forms use the same ring layout and
// constant tables. Sums are gathered in lanes and reduced by hsum, so their rounding can differ
// from the scalar order in the last bits.
inline float hsum(__m128 s) {
  // Lanes 0 and 1 now hold s0 + s2 and s1 + s3; the next step adds lane 1 onto lane 0.
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

void polyphase_sse2(PolyphaseState* s, const float* in, float* out) {
  int p = s->pos;
  for (int i = 0; i < 32; i += 4) {
    const __m128 v = _mm_loadu_ps(in + i);
    _mm_storeu_ps(s->ring + p + i, v);
    // The second copy, 512 floats on, lets the window below be read as one run wherever p stands.
    _mm_storeu_ps(s->ring + p + i + 512, v);
  }
  p = (p + 32) & 511;
  s->pos = p;
  const float* x = s->ring + p;
  const float* w = polyphase_window();
  __m128 y[16];
  // The ring position has no alignment guarantee, hence the unaligned load; the window table is
  // declared with 64-byte alignment and takes the aligned one.
  for (int v = 0; v < 16; ++v) y[v] = _mm_mul_ps(_mm_loadu_ps(x + 4 * v), _mm_load_ps(w + 4 * v));
  for (int j = 1; j < 8; ++j) {
    for (int v = 0; v < 16; ++v) {
      const int o = 64 * j + 4 * v;
      y[v] = _mm_add_ps(y[v], _mm_mul_ps(_mm_loadu_ps(x + o), _mm_load_ps(w + o)));
    }
  }
  const float* mr = polyphase_matrix();
  // Two bands per pass share the loads of y; 32 is even, so no band is left over.
  for (int k = 0; k < 32; k += 2) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0;
    for (int v = 0; v < 16; ++v) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(mr + k * 64 + 4 * v), y[v]));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(mr + (k + 1) * 64 + 4 * v), y[v]));
    }
    out[k] = hsum(a0);
    out[k + 1] = hsum(a1);
  }
}

void power_spectrum_sse2(const float* x, float* out, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 lo = _mm_loadu_ps(x + 2 * i), hi = _mm_loadu_ps(x + 2 * i + 4);
    // lo holds r0 i0 r1 i1 and hi holds r2 i2 r3 i3; the even lanes give the four real parts, the
    // odd lanes the four imaginary ones.
    const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(out + i, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
  }
  // Up to three bins remain, and a vector pass here would read and write beyond n.
  for (; i < n; ++i) out[i] = x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1];
}

void complex_magnitude_sse2(const float* x, float* out, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 lo = _mm_loadu_ps(x + 2 * i), hi = _mm_loadu_ps(x + 2 * i + 4);
    const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
  }
  for (; i < n; ++i) out[i] = __builtin_sqrtf(x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1]);
}

float vdot_sse2(const float* a, const float* b, int n) {
  __m128 acc0 = _mm_setzero_ps(), acc1 = acc0;
  int i = 0;
  // Eight products per pass go into two independent sums; n = 19 takes 16 elements here and leaves
  // 3 for the scalar tail.
  for (; i + 8 <= n; i += 8) {
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
  }
  float s = hsum(_mm_add_ps(acc0, acc1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

void matvec_sse2(const float* m, const float* x, float* y, int rows, int n) {
  for (int r = 0; r < rows; ++r) y[r] = vdot_sse2(m + static_cast<long>(r) * n, x, n);
}

}  // namespace

// Entries are positional and must follow the member order of AudioTable, as in kAudioScalar.
const AudioTable kAudioSse2 = {
    polyphase_sse2,      rfft_forward_scalar,    deinterleave_s16_scalar, vmul_scalar,
    vscale_scalar,       power_spectrum_sse2,    complex_magnitude_sse2,  vmax_const_scalar,
    vsum_scalar,         vdot_sse2,              vmax_abs_scalar,         matvec_sse2,
};

}  // namespace vk::audio_detail
