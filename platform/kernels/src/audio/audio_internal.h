// Shared between the audio kernels' variants: constant tables, the FFT spec
// layout and the scalar references that SIMD tables fall back on.
#pragma once

#include <cstdint>

#include "vk/audio.h"

namespace vk::audio_detail {

// Analysis window reversed and scaled: wr[m] = C[511 - m] * 2^-15, so that the
// window lines up with the ring's oldest-to-newest order.
const float* polyphase_window();
// mr[k * 64 + q] = cos((2k + 1)(47 - q) pi / 64): the matrixing on the folded window.
const float* polyphase_matrix();

struct RfftHeader {
  std::int32_t order, n, m, reserved;
};
// Layout behind the header: m floats of complex-FFT twiddles (m/2 pairs),
// 2m floats of split twiddles (m pairs), m uint16 bit-reversal indices.
inline const float* rfft_tw(const void* spec) {
  return reinterpret_cast<const float*>(static_cast<const char*>(spec) + sizeof(RfftHeader));
}
inline const float* rfft_split(const void* spec) {
  const auto* h = static_cast<const RfftHeader*>(spec);
  return rfft_tw(spec) + h->m;
}
inline const std::uint16_t* rfft_bitrev(const void* spec) {
  const auto* h = static_cast<const RfftHeader*>(spec);
  return reinterpret_cast<const std::uint16_t*>(rfft_split(spec) + 2 * h->m);
}

// Pieces of the real FFT: bit-reversed load of the input as m complex values,
// one radix-2 stage of butterflies of length len, and the split into n/2 + 1 bins.
void rfft_load(const void* spec, const float* in, float* work);
void rfft_stage_scalar(const void* spec, float* work, int len);
void rfft_split_out(const void* spec, const float* work, float* out);

void polyphase_analyze_scalar(PolyphaseState*, const float*, float*);
void rfft_forward_scalar(const void*, const float*, float*, float*);
void deinterleave_s16_scalar(const std::int16_t*, int, int, int, float*);
void vmul_scalar(const float*, const float*, float*, int);
void vscale_scalar(const float*, float, float*, int);
void power_spectrum_scalar(const float*, float*, int);
void complex_magnitude_scalar(const float*, float*, int);
void vmax_const_scalar(const float*, float, float*, int);
float vsum_scalar(const float*, int);
float vdot_scalar(const float*, const float*, int);
float vmax_abs_scalar(const float*, int);
void matvec_scalar(const float*, const float*, float*, int, int);

extern const AudioTable kAudioScalar;
extern const AudioTable kAudioSse2;
extern const AudioTable kAudioAvx2;

}  // namespace vk::audio_detail
