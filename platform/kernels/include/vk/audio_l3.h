// Layer III primitives of the MPEG audio encoder: the MDCTs of the hybrid
// filter bank, |x|^0.75 and the quantiser over the 576 lines of a granule, and
// the Huffman pair/quadruple counting and writing (with escapes and linbits).
//
// Errors of the SIMD variants against the scalar reference (tests hold them):
//   MDCTs: 1e-6 x (sum of |in|); l3_abs_pow34 and l3_quantize: exact (both use
//   sqrt(x sqrt(x)) and round-to-nearest-even); counting and writing are scalar.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vk/dispatch.h"

namespace vk {

// out[k] = sum_n in[n] cos(pi/72 (2n + 19)(2k + 1)), k = 0..17 (36 inputs).
void mdct36(const float* in, float* out);
// out[k] = sum_n in[n] cos(pi/24 (2n + 7)(2k + 1)), k = 0..5 (12 inputs).
void mdct12(const float* in, float* out);
// absOut[i] = |x[i]|, pow34[i] = |x[i]|^0.75; returns the largest pow34.
float l3_abs_pow34(const float* x, float* absOut, float* pow34, int n);
// ix[i] = round-to-nearest-even(pow34[i] x step - 0.0946), limited to 0..maxValue;
// returns the largest ix.
int l3_quantize(const float* pow34, float step, std::int16_t* ix, int n, int maxValue);

// A pair code table for counting and writing: lengths (sign bits not included)
// and codes by 16 x + y, x and y < 16.
struct L3PairTable {
  const std::uint8_t* len;
  const std::uint32_t* code;
};
// Bits of n/2 pairs of magnitudes ix[0..n-1] (all below 16), sign bits included.
int l3_count_pairs(const std::int16_t* ix, int n, const std::uint8_t* len);
// Bits with escapes: magnitudes of 15 and more cost the code of 15 plus linbits.
int l3_count_pairs_esc(const std::int16_t* ix, int n, const std::uint8_t* len, int linbits);
// Bits of n/4 quadruples of magnitudes 0/1 in tables A and B, sign bits included.
void l3_count_quads(const std::int16_t* ix, int n, const std::uint8_t* lenA, const std::uint8_t* lenB, int* bitsA,
                    int* bitsB);

// Big-endian bit sink over [buf, end): bits beyond end are dropped and set overrun.
struct L3BitSink {
  std::uint8_t* buf;
  std::uint8_t* end;
  std::int64_t bitPos;  // bits written from buf
  int overrun;
};
// Writes the low n (0..32) bits of value.
void l3_put_bits(L3BitSink* s, std::uint32_t value, int n);
// Signed values ix[0..n-1] as pairs: code, then for x and y in turn linbits
// (escape tables, magnitude >= 15) and the sign bit (value not 0).
void l3_write_pairs(L3BitSink* s, const std::int16_t* ix, int n, const L3PairTable& t, int linbits);
// Signed values ix[0..n-1] (magnitudes 0/1) as quadruples of the table.
void l3_write_quads(L3BitSink* s, const std::int16_t* ix, int n, const std::uint8_t* code, const std::uint8_t* len);

struct AudioL3Table {
  void (*mdct36)(const float*, float*);
  void (*mdct12)(const float*, float*);
  float (*abs_pow34)(const float*, float*, float*, int);
  int (*quantize)(const float*, float, std::int16_t*, int, int);
};
const AudioL3Table* audio_l3_table(Level level);

}  // namespace vk
