// Audio primitives of the MPEG audio encoder: polyphase analysis filter bank,
// real FFT, and the vector arithmetic of the psychoacoustic model. float32.
//
// Set-up states hold no pointers: a caller may move them with memcpy.
// Errors of the SIMD variants against the scalar reference (tests hold them):
//   polyphase: 1e-6 absolute (outputs in -1..1); FFT: 2e-6 x (sum of |x|);
//   sums and dot products: 1e-5 relative; element-wise operations: exact, except
//   sqrt-based ones (1 ulp) .
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/dispatch.h"

namespace vk {

// Analysis subband filter of the MPEG audio standard (state 16-byte aligned): 32 new samples (in the
// 16-bit range) in, 32 subband samples out, scaled by 2^-15.
struct PolyphaseState {
  float ring[1024];  // the last 512 inputs, written twice so a window is contiguous
  std::int32_t pos;              // next write index, 0..511, a multiple of 32
  std::int32_t reserved[15];
};
void polyphase_init(PolyphaseState* state);
void polyphase_analyze(PolyphaseState* state, const float* in32, float* out32);

// Real forward FFT, unscaled, of 2^order points (order 4..12): n + 2 floats out,
// n/2 + 1 complex values interleaved (re, im). The spec is built in caller
// memory of rfft_spec_size(order) bytes (16-byte aligned); the work buffer holds n floats.
std::size_t rfft_spec_size(int order);
void rfft_init(void* spec, int order);
void rfft_forward(const void* spec, const float* in, float* out, float* work);

// Deinterleave channel `ch` of `channels` interleaved int16 samples into floats.
void deinterleave_s16(const std::int16_t* in, int channels, int ch, int n, float* out);
// out[i] = a[i] * b[i]
void vmul(const float* a, const float* b, float* out, int n);
// out[i] = a[i] * c
void vscale(const float* a, float c, float* out, int n);
// out[i] = re^2 + im^2 of n interleaved complex values
void power_spectrum(const float* cplx, float* out, int n);
// out[i] = sqrt(re^2 + im^2)
void complex_magnitude(const float* cplx, float* out, int n);
// out[i] = max(a[i], c)
void vmax_const(const float* a, float c, float* out, int n);
float vsum(const float* a, int n);
float vdot(const float* a, const float* b, int n);
float vmax_abs(const float* a, int n);
// y[r] = sum_k m[r * n + k] * x[k] for r < rows (a row-major matrix times a vector)
void matvec(const float* m, const float* x, float* y, int rows, int n);

struct AudioTable {
  void (*polyphase_analyze)(PolyphaseState*, const float*, float*);
  void (*rfft_forward)(const void*, const float*, float*, float*);
  void (*deinterleave_s16)(const std::int16_t*, int, int, int, float*);
  void (*vmul)(const float*, const float*, float*, int);
  void (*vscale)(const float*, float, float*, int);
  void (*power_spectrum)(const float*, float*, int);
  void (*complex_magnitude)(const float*, float*, int);
  void (*vmax_const)(const float*, float, float*, int);
  float (*vsum)(const float*, int);
  float (*vdot)(const float*, const float*, int);
  float (*vmax_abs)(const float*, int);
  void (*matvec)(const float*, const float*, float*, int, int);
};

// The table of one level (the scalar one where a level has none of its own).
const AudioTable* audio_table(Level level);

}  // namespace vk
