// Shared between the Layer III kernels' variants: the MDCT cosine tables.
#pragma once

#include "vk/audio_l3.h"

namespace vk::audio_l3_detail {

// c36[k * 36 + n] = cos(pi/72 (2n + 19)(2k + 1)); c12[k * 12 + n] = cos(pi/24 (2n + 7)(2k + 1)).
const float* mdct36_table();
const float* mdct12_table();

// The short MDCT has no AVX2 form of its own (six outputs).
void mdct12_sse2(const float* in, float* out);

extern const AudioL3Table kAudioL3Scalar;
extern const AudioL3Table kAudioL3Sse2;
extern const AudioL3Table kAudioL3Avx2;

}  // namespace vk::audio_l3_detail
