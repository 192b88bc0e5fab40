// Scalar references of the Layer III kernels, their tables and dispatch.
#include <cmath>
#include <cstring>

#include "audio_l3_internal.h"

namespace vk {
namespace audio_l3_detail {
namespace {

// Provides the Layer III transform, power and quantiser kernels in scalar form, chooses between
// them and the SIMD tables, and counts and writes the coded bits. The cosine tables are built on
// first use and shared by the scalar, SSE2 and AVX2 transforms. Quantised lines go from
// l3_quantize to the counting functions, which price a run for given code lengths, and to the
// writing functions, which put the matching bits into an L3BitSink. Counting and writing have to
// agree on sign and escape bits, or the priced size no longer matches the output.
struct MdctTables {
  float c36[24 * 36];  // transposed: [n * 24 + k], k padded to 24 with zeros
  float c12[8 * 12];   // [n * 8 + k], k padded to 8
  MdctTables() {
    // The zero padding is needed: SIMD transforms load whole rows of 24 or 8, and the surplus
    // lanes must add up to zero.
    std::memset(c36, 0, sizeof c36);
    std::memset(c12, 0, sizeof c12);
    for (int n = 0; n < 36; ++n) {
      for (int k = 0; k < 18; ++k) c36[n * 24 + k] = static_cast<float>(std::cos(M_PI / 72.0 * (2 * n + 19) * (2 * k + 1)));
    }
    for (int n = 0; n < 12; ++n) {
      for (int k = 0; k < 6; ++k) c12[n * 8 + k] = static_cast<float>(std::cos(M_PI / 24.0 * (2 * n + 7) * (2 * k + 1)));
    }
  }
};
const MdctTables& tables() {
  static const MdctTables t;
  return t;
}

// Accumulates by input sample, which suits the transposed table. The result reaches out only after
// all of in has been read, so the two may overlap. No window is applied here.
void mdct36_scalar(const float* in, float* out) {
  const float* c = tables().c36;
  float acc[18] = {};
  for (int n = 0; n < 36; ++n) {
    for (int k = 0; k < 18; ++k) acc[k] += in[n] * c[n * 24 + k];
  }
  std::memcpy(out, acc, sizeof acc);
}

void mdct12_scalar(const float* in, float* out) {
  const float* c = tables().c12;
  float acc[6] = {};
  for (int n = 0; n < 12; ++n) {
    for (int k = 0; k < 6; ++k) acc[k] += in[n] * c[n * 8 + k];
  }
  std::memcpy(out, acc, sizeof acc);
}

float abs_pow34_scalar(const float* x, float* a, float* p, int n) {
  float m = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float v = std::fabs(x[i]);
    a[i] = v;
    // v^0.75 by two square roots: 16 gives sqrt(16 * 4) = 8. The return value is the largest such
    // power, not the largest magnitude.
    p[i] = std::sqrt(v * std::sqrt(v));
    m = p[i] > m ? p[i] : m;
  }
  return m;
}

// Scales, subtracts the offset, clamps and rounds to nearest: a product of 2.55 becomes 2.4554 and
// gives 2, while 2.7 becomes 2.6054 and gives 3. maxValue must fit in 16 bits. Returns the largest
// quantised value, 0 for an empty run.
int quantize_scalar(const float* p, float step, std::int16_t* ix, int n, int maxValue) {
  const float top = static_cast<float>(maxValue);
  int m = 0;
  for (int i = 0; i < n; ++i) {
    float v = p[i] * step - 0.0946f;
    v = v < 0.0f ? 0.0f : (v > top ? top : v);
    const int q = static_cast<int>(std::nearbyint(v));
    ix[i] = static_cast<std::int16_t>(q);
    m = q > m ? q : m;
  }
  return m;
}

}  // namespace

const float* mdct36_table() { return tables().c36; }
const float* mdct12_table() { return tables().c12; }

const AudioL3Table kAudioL3Scalar = {mdct36_scalar, mdct12_scalar, abs_pow34_scalar, quantize_scalar};

}  // namespace audio_l3_detail

using namespace audio_l3_detail;

const AudioL3Table* audio_l3_table(Level level) {
  static const AudioL3Table* const t[4] = {&kAudioL3Scalar, &kAudioL3Sse2, nullptr, &kAudioL3Avx2};
  return pick_table(t, level);
}

namespace {
// The table is chosen once per process; later changes to the environment have no effect.
const AudioL3Table& active() {
  static const AudioL3Table* const t = audio_l3_table(active_level());
  return *t;
}
}  // namespace

void mdct36(const float* in, float* out) { active().mdct36(in, out); }
void mdct12(const float* in, float* out) { active().mdct12(in, out); }
float l3_abs_pow34(const float* x, float* a, float* p, int n) { return active().abs_pow34(x, a, p, n); }
int l3_quantize(const float* p, float step, std::int16_t* ix, int n, int maxValue) {
  return active().quantize(p, step, ix, n, maxValue);
}

// Counting and writing are table look-ups on short runs; they stay scalar.
int l3_count_pairs(const std::int16_t* ix, int n, const std::uint8_t* len) {
  // Values must lie in 0..15, since they index a 16 by 16 table. Each nonzero value costs one sign
  // bit: the pair (3, 0) costs len[48] + 1. An odd last line is not counted.
  int bits = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    const int x = ix[i], y = ix[i + 1];
    bits += len[16 * x + y] + (x != 0) + (y != 0);
  }
  return bits;
}

int l3_count_pairs_esc(const std::int16_t* ix, int n, const std::uint8_t* len, int linbits) {
  int bits = 0;
  for (int i = 0; i + 1 < n; i += 2) {
    int x = ix[i], y = ix[i + 1];
    bits += (x != 0) + (y != 0);
    // 15 is the escape code, so a value of exactly 15 pays for linbits too. With linbits = 4 the
    // pair (20, 3) costs 2 signs, 4 escape bits and len[243].
    if (x >= 15) {
      x = 15;
      bits += linbits;
    }
    if (y >= 15) {
      y = 15;
      bits += linbits;
    }
    bits += len[16 * x + y];
  }
  return bits;
}

void l3_count_quads(const std::int16_t* ix, int n, const std::uint8_t* lenA, const std::uint8_t* lenB, int* bitsA,
                    int* bitsB) {
  int a = 0, b = 0;
  for (int i = 0; i + 3 < n; i += 4) {
    // Lines count only as zero or nonzero: (1, 0, -1, 1) gives index 11 and 3 sign bits. Both
    // tables are priced in one pass.
    const int v = ix[i] != 0, w = ix[i + 1] != 0, x = ix[i + 2] != 0, y = ix[i + 3] != 0;
    const int idx = 8 * v + 4 * w + 2 * x + y;
    const int signs = v + w + x + y;
    a += lenA[idx] + signs;
    b += lenB[idx] + signs;
  }
  *bitsA = a;
  *bitsB = b;
}

// Writes the low n bits of value, highest first. On reaching the end it sets overrun and stops;
// bits already written stay, and bitPos stays put, so later writes to the same full sink stop as
// well.
void l3_put_bits(L3BitSink* s, std::uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    const std::int64_t byte = s->bitPos >> 3;
    if (s->buf + byte >= s->end) {
      s->overrun = 1;
      return;
    }
    // Bit 0 of the stream is the top bit of a byte: bitPos 10 is byte 1, shift 5.
    const int shift = 7 - static_cast<int>(s->bitPos & 7);
    std::uint8_t& d = s->buf[byte];
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << shift);
    if ((value >> i) & 1u) {
      d = static_cast<std::uint8_t>(d | bit);
    } else {
      // Zero bits are cleared explicitly, so the buffer need not be zeroed beforehand.
      d = static_cast<std::uint8_t>(d & ~bit);
    }
    ++s->bitPos;
  }
}

// Takes signed values, unlike the pair counters. The order is code, x escape, x sign, y escape, y
// sign: (-20, 3) with linbits = 4 writes code[243], then 5 in 4 bits, 1, and 0. Without linbits
// magnitudes must not exceed 15; with them the excess over 15 must fit in linbits bits.
void l3_write_pairs(L3BitSink* s, const std::int16_t* ix, int n, const L3PairTable& t, int linbits) {
  for (int i = 0; i + 1 < n; i += 2) {
    const int x = ix[i], y = ix[i + 1];
    int ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
    int cx = ax, cy = ay;
    if (linbits) {
      cx = ax > 15 ? 15 : ax;
      cy = ay > 15 ? 15 : ay;
    }
    l3_put_bits(s, t.code[16 * cx + cy], t.len[16 * cx + cy]);
    if (linbits && cx == 15) l3_put_bits(s, static_cast<std::uint32_t>(ax - 15), linbits);
    if (ax) l3_put_bits(s, x < 0, 1);
    if (linbits && cy == 15) l3_put_bits(s, static_cast<std::uint32_t>(ay - 15), linbits);
    if (ay) l3_put_bits(s, y < 0, 1);
  }
}

void l3_write_quads(L3BitSink* s, const std::int16_t* ix, int n, const std::uint8_t* code, const std::uint8_t* len) {
  for (int i = 0; i + 3 < n; i += 4) {
    const int idx = 8 * (ix[i] != 0) + 4 * (ix[i + 1] != 0) + 2 * (ix[i + 2] != 0) + (ix[i + 3] != 0);
    std::uint32_t v = code[idx];
    int bits = len[idx];
    for (int j = 0; j < 4; ++j) {
      if (ix[i + j]) {
        // Signs are appended below the code in line order: (0, -1, 0, 1) takes code[5] followed by
        // the bits 1 and 0.
        v = (v << 1) | (ix[i + j] < 0);
        ++bits;
      }
    }
    l3_put_bits(s, v, bits);
  }
}

}  // namespace vk
