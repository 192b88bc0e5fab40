// Scalar references of the video family. Every SIMD variant is held to these.
#include <algorithm>
#include <cstdlib>

#include "video_internal.h"

namespace vk::video_detail {


namespace scalar {
namespace {

// Plain per-sample versions of the 8x8 transforms, quantisation, block statistics, block matching
// and motion-compensated prediction, gathered into one function table at the end. Both transform
// directions run the same fixed-point matrix pass twice around transposes; the public functions
// add loading, DC handling and clamping. Half-sample matching cost, residuals and reconstruction
// share one sampling helper, so they agree on rounding. Dequantisation ends with a parity
// adjustment that has to see the final coefficients. These functions keep no state between calls
// and write results into the caller's buffers.
inline std::int16_t sat16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
}
inline std::uint8_t sat_u8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// out[o][c] = (sum_i m(o, i) in[i][c] + round) >> shift over an 8x8 array, with
// m(o, i) = basis[o][i] (transposed == false) or basis[i][o].
template <bool kTransposed>
void pass(const std::int32_t in[64], const std::int16_t (*basis)[8], int shift, std::int32_t out[64]) {
  // Half of the divisor, so the shift rounds to nearest with ties upward; shift must be at least
  // 1.
  const std::int32_t round = 1 << (shift - 1);
  for (int o = 0; o < 8; ++o) {
    for (int c = 0; c < 8; ++c) {
      // The sum is 64 bits wide because the second inverse pass is fed unsaturated 32-bit values,
      // whose products with the basis need not fit in 32 bits.
      std::int64_t s = 0;
      for (int i = 0; i < 8; ++i) s += std::int64_t{kTransposed ? basis[i][o] : basis[o][i]} * in[i * 8 + c];
      out[o * 8 + c] = static_cast<std::int32_t>((s + round) >> shift);
    }
  }
}

// Swaps in place above the diagonal only; visiting the full square would swap each pair twice and
// undo the transpose.
inline void transpose(std::int32_t b[64]) {
  for (int r = 0; r < 8; ++r)
    for (int c = r + 1; c < 8; ++c) std::swap(b[r * 8 + c], b[c * 8 + r]);
}

// Rows first: transpose, column pass, saturate, transpose, column pass.
void fdct_core(std::int32_t f[64], int frac, std::int32_t sum, std::int16_t out[64]) {
  // f is used as scratch and holds the unclamped second-pass result on return. The two shifts add
  // up to 29 whatever frac is: the first pass keeps frac extra fraction bits and the second
  // removes them.
  std::int32_t t[64];
  transpose(f);
  pass<false>(f, kBasis15, 15 - frac, t);  // t[u][y]
  // The SIMD passes hand 16-bit lanes from one pass to the next, so the reference has to saturate
  // here as well to give the same bits.
  for (auto& v : t) v = sat16(v);
  transpose(t);                            // t[y][u]
  pass<false>(t, kBasis14, 14 + frac, f);  // f[v][u]
  for (int i = 0; i < 64; ++i) out[i] = sat16(f[i]);
  // DC is replaced by the exact sample sum over 8, rounded, which avoids the rounding of two
  // passes. A flat block of 100 has sum 6400 and gives (6400 + 4) >> 3 = 800.
  out[0] = sat16((sum + 4) >> 3);
}

// Leaves the output unclamped, so each caller applies its own range. The input is widened into f
// first and stays untouched.
void idct_core(const std::int16_t in[64], std::int32_t out[64]) {
  std::int32_t f[64], t[64];
  for (int i = 0; i < 64; ++i) f[i] = in[i];
  transpose(f);                                 // f[u][v]
  pass<true>(f, kBasis15, 15 - kIdctFrac, t);   // t[x][v], kept whole (see kIdctRowLimit)
  transpose(t);                                 // t[v][x]
  pass<true>(t, kBasis14, 14 + kIdctFrac, out);  // out[y][x]
}

template <class T>
BlockStats stats8x8(const T* src, std::ptrdiff_t stride) {
  // 64-bit sums hold even full-range int16_t samples: 64 squares reach 2^36, and the later
  // multiplication by 64 brings that to 2^42.
  std::int64_t s = 0, ss = 0;
  for (int y = 0; y < 8; ++y, src += stride)
    for (int x = 0; x < 8; ++x) {
      s += src[x];
      ss += static_cast<std::int64_t>(src[x]) * src[x];
    }
  // sum_sq/64 - (sum/64)^2 = (64 sum_sq - sum^2) / 4096, never negative.
  return {static_cast<std::int32_t>(s), static_cast<std::int32_t>((64 * ss - s * s) / 4096)};
}

template <class T>
void mb_stats(const T* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  // In field mode each 8x8 block takes every second line: out[0] and out[1] cover the even lines,
  // out[2] and out[3] the odd ones. In frame mode they are the upper and lower eight lines. Left
  // comes before right in both.
  const std::ptrdiff_t s = field ? 2 * stride : stride;
  const T* lower = field ? src + stride : src + 8 * stride;
  out[0] = stats8x8(src, s);
  out[1] = stats8x8(src + 8, s);
  out[2] = stats8x8(lower, s);
  out[3] = stats8x8(lower + 8, s);
}

// Sums absolute vertical differences over a 16x16 block, once between neighbouring lines (frame)
// and once between lines two apart (field). Both totals cover 14 line pairs of 16 samples, so they
// can be compared directly.
template <class T>
Activity activity(const T* src, std::ptrdiff_t stride) {
  Activity a{0, 0};
  for (int i = 0; i < 15; ++i) {
    const T* r0 = src + i * stride;
    const T* r1 = r0 + stride;
    if (i != 7)
      for (int x = 0; x < 16; ++x) a.frame += static_cast<std::uint32_t>(std::abs(r0[x] - r1[x]));
    // Line i + 2 exists only up to i = 13. Lines two apart have the same parity, so this measures
    // change within each field.
    if (i < 14) {
      const T* r2 = r1 + stride;
      for (int x = 0; x < 16; ++x) a.field += static_cast<std::uint32_t>(std::abs(r0[x] - r2[x]));
    }
  }
  return a;
}

// The reference sample at (x, y) seen in half-sample mode `half`.
inline int predict_at(const std::uint8_t* ref, std::ptrdiff_t stride, int half, int x, int y) {
  // Full-sample mode reads just p[0]; the other modes also read the next column, the next row or
  // both, so the reference must extend one sample further there.
  const std::uint8_t* p = ref + y * stride + x;
  switch (half & 3) {
    case 0: return p[0];
    case kHalfX: return (p[0] + p[1] + 1) >> 1;
    case kHalfY: return (p[0] + p[stride] + 1) >> 1;
    // All four samples are summed before rounding. For 0, 1, 0, 0 this gives (1 + 2) >> 2 = 0,
    // while averaging the two rounded pair means would give 1.
    default: return (p[0] + p[1] + p[stride] + p[stride + 1] + 2) >> 2;
  }
}

// The cast truncates toward zero, which widens the zero bin. With f = 100, step = 2 and recip =
// 0.0625 the product is 12.5 and the level 12; -100 gives -12. The order of the multiplications is
// part of the result, since a different order may round differently just before truncation.
inline int quant_matrix_level(int f, double step, float recip) {
  const double v = static_cast<double>(f) * step * static_cast<double>(recip);
  return std::clamp(static_cast<int>(v), -2047, 2047);
}

// Makes the sum of the 64 coefficients odd. It must run after DC and every clamp are in place,
// because any later change could flip the parity again.
void mismatch_control(std::int16_t coef[64]) {
  int parity = 0;
  // The low bit of a sum is the XOR of the low bits, so no wide sum is needed; this holds for
  // negative values too.
  for (int i = 0; i < 64; ++i) parity ^= coef[i] & 1;
  // Odd values step down and even ones up, which flips only the lowest bit and cannot leave
  // -2048..2047: 2047 becomes 2046 and -2047 becomes -2048. An all-zero block has an even sum, so
  // it ends with coef[63] = 1.
  if (!parity) coef[63] = static_cast<std::int16_t>((coef[63] & 1) ? coef[63] - 1 : coef[63] + 1);
}

}  // namespace

// The sum is taken from the raw samples, so DC still carries the full brightness although the
// transform input is shifted by 128.
void fdct_u8(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  std::int32_t f[64];
  std::int32_t sum = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      sum += src[y * stride + x];
      // Centring the samples on zero halves their magnitude, which leaves room for more fraction
      // bits in the 16-bit intermediate.
      f[y * 8 + x] = src[y * stride + x] - 128;
    }
  fdct_core(f, kFdctFracU8, sum, out);
}

// Residuals are already signed, so no offset is removed and the first pass uses its own fraction
// width.
void fdct_s16(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  std::int32_t f[64];
  std::int32_t sum = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      sum += src[y * stride + x];
      f[y * 8 + x] = src[y * stride + x];
    }
  fdct_core(f, kFdctFracS16, sum, out);
}

// No 128 is added back, because the forward DC was formed from unshifted samples.
void idct_u8(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride) {
  std::int32_t f[64];
  idct_core(in, f);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = sat_u8(f[y * 8 + x]);
}

void idct_s16(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride) {
  std::int32_t f[64];
  idct_core(in, f);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = sat16(f[y * 8 + x]);
}

// Leaves level[0] alone and does not count it; the intra DC has to be handled by the caller. q
// must not be zero.
int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  const double step = 16.0 / q;
  int count = 0;
  for (int i = 1; i < 64; ++i) {
    const int l = quant_matrix_level(coef[i], step, recip[i]);
    level[i] = static_cast<std::int16_t>(l);
    count += l != 0;
  }
  return count;
}

// Same rule as the intra case, but coefficient 0 is quantised and counted like the rest.
int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  const double step = 16.0 / q;
  int count = 0;
  for (int i = 0; i < 64; ++i) {
    const int l = quant_matrix_level(coef[i], step, recip[i]);
    level[i] = static_cast<std::int16_t>(l);
    count += l != 0;
  }
  return count;
}

int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q) {
  int count = 0;
  // Division by q is done with a rounded 16-bit reciprocal, and that rounding is part of the
  // expected result. For q = 5, m = 65538 / 5 = 13107, and a coefficient of 12 gives 157284 /
  // 65536 = 2.
  const std::int32_t m = (65536 + q / 2) / q;
  for (int i = 0; i < 64; ++i) {
    // The signed division truncates toward zero, so -12 at q = 5 gives -2.
    const int l = q == 1 ? coef[i] : coef[i] * m / 65536;
    level[i] = static_cast<std::int16_t>(std::clamp(l, -2047, 2047));
    count += level[i] != 0;
  }
  return count;
}

void dequant_intra(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                   int intra_dc_precision) {
  // Precision 0 to 3 scales the DC level by 8, 4, 2 or 1; neither the matrix nor q applies to it.
  const std::int32_t dc = level[0] * (1 << (3 - intra_dc_precision));
  for (int i = 1; i < 64; ++i) {
    // Level 3 with matrix entry 16 and q = 8 gives 2 * 3 * 16 * 8 / 32 = 24. Dividing last keeps
    // the fraction until the end, then drops it toward zero.
    const std::int32_t f = 2 * level[i] * matrix[i] * q / 32;
    coef[i] = static_cast<std::int16_t>(std::clamp(f, -2048, 2047));
  }
  coef[0] = static_cast<std::int16_t>(std::clamp(dc, -2048, 2047));
  mismatch_control(coef);
}

void dequant_inter(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q) {
  for (int i = 0; i < 64; ++i) {
    const std::int32_t l = level[i];
    // The added sign moves the value half a step away from zero, to the middle of its bin. Level 1
    // with matrix entry 16 and q = 8 gives 3 * 128 / 32 = 12, level -1 gives -12, and level 0
    // stays 0.
    const std::int32_t f = (2 * l + (l > 0) - (l < 0)) * matrix[i] * q / 32;
    coef[i] = static_cast<std::int16_t>(std::clamp(f, -2048, 2047));
  }
  mismatch_control(coef);
}

Activity activity_u8(const std::uint8_t* src, std::ptrdiff_t stride) { return activity(src, stride); }
Activity activity_s16(const std::int16_t* src, std::ptrdiff_t stride) { return activity(src, stride); }
BlockStats block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride) { return stats8x8(src, stride); }
BlockStats block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride) { return stats8x8(src, stride); }
void mb_block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  mb_stats(src, stride, field, out);
}
void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  mb_stats(src, stride, field, out);
}

std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                    std::ptrdiff_t ref_stride, int height) {
  std::uint32_t s = 0;
  for (int y = 0; y < height; ++y, cur += cur_stride, ref += ref_stride)
    for (int x = 0; x < 16; ++x) s += static_cast<std::uint32_t>(std::abs(cur[x] - ref[x]));
  return s;
}

void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
              std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  for (int k = 0; k < 4; ++k) out[k] = sad16(cur, cur_stride, ref[k], ref_stride, height);
}

// Unlike sad16 this touches an extra reference column or row, depending on the mode.
std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half) {
  std::uint32_t s = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < 16; ++x)
      s += static_cast<std::uint32_t>(std::abs(cur[y * cur_stride + x] - predict_at(ref, ref_stride, half, x, y)));
  return s;
}

std::uint32_t sad8x8(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                     std::ptrdiff_t ref_stride) {
  std::uint32_t s = 0;
  for (int y = 0; y < 8; ++y, cur += cur_stride, ref += ref_stride)
    for (int x = 0; x < 8; ++x) s += static_cast<std::uint32_t>(std::abs(cur[x] - ref[x]));
  return s;
}

void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                  std::ptrdiff_t ref_stride, int height, int half, PredStats out[]) {
  // Each eight lines yield two blocks, so height 16 fills four entries and height 8 fills two.
  // Height should be a multiple of 8.
  for (int b = 0; b < height / 4; ++b) {
    const int x0 = (b & 1) * 8, y0 = (b >> 1) * 8;
    std::int32_t ps = 0, se = 0;
    for (int y = y0; y < y0 + 8; ++y)
      for (int x = x0; x < x0 + 8; ++x) {
        const int p = predict_at(ref, ref_stride, half, x, y);
        const int d = cur[y * cur_stride + x] - p;
        ps += p;
        se += d * d;
      }
    out[b] = {ps, se};
  }
}

// Differences lie in -255..255, so the narrowing cast loses nothing. out_stride counts int16_t
// elements, not bytes.
void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                std::ptrdiff_t out_stride) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      out[y * out_stride + x] =
          static_cast<std::int16_t>(cur[y * cur_stride + x] - predict_at(ref, ref_stride, half, x, y));
}

void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                   std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                   std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                   std::ptrdiff_t out_stride) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Each prediction is rounded to a whole sample before the two are averaged, and that average
      // rounds up again: 10 and 11 give 11.
      const int p = (predict_at(ref_a, ref_a_stride, half_a, x, y) +
                     predict_at(ref_b, ref_b_stride, half_b, x, y) + 1) >> 1;
      out[y * out_stride + x] = static_cast<std::int16_t>(cur[y * cur_stride + x] - p);
    }
}

void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                 std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                 std::ptrdiff_t dst_stride) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A null residual means the block has no coded difference, so the prediction is stored as it
      // is and residual_stride has no effect.
      const int r = residual ? residual[y * residual_stride + x] : 0;
      dst[y * dst_stride + x] = sat_u8(predict_at(ref, ref_stride, half, x, y) + r);
    }
}

void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                    const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                    const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                    std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int p = (predict_at(ref_a, ref_a_stride, half_a, x, y) +
                     predict_at(ref_b, ref_b_stride, half_b, x, y) + 1) >> 1;
      const int r = residual ? residual[y * residual_stride + x] : 0;
      dst[y * dst_stride + x] = sat_u8(p + r);
    }
}

void copy_block_u8(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                   std::ptrdiff_t dst_stride, int width, int height) {
  for (int y = 0; y < height; ++y) std::copy_n(src + y * src_stride, width, dst + y * dst_stride);
}

void fill_block_u8(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, std::uint8_t value) {
  for (int y = 0; y < height; ++y) std::fill_n(dst + y * stride, width, value);
}

void zero_block_s16(std::int16_t* dst, std::ptrdiff_t stride, int width, int height) {
  for (int y = 0; y < height; ++y) std::fill_n(dst + y * stride, width, std::int16_t{0});
}


}  // namespace scalar

// Entries are matched to the fields of VideoTable by position. Several neighbours share a
// signature, such as the two matrix quantisers, so swapping them would still compile but call the
// wrong routine.
const VideoTable kScalarTable = {
    scalar::fdct_u8,
    scalar::fdct_s16,
    scalar::idct_u8,
    scalar::idct_s16,
    scalar::quant_intra_ac,
    scalar::quant_inter_matrix,
    scalar::quant_inter_flat,
    scalar::dequant_intra,
    scalar::dequant_inter,
    scalar::activity_u8,
    scalar::activity_s16,
    scalar::block_stats_u8,
    scalar::block_stats_s16,
    scalar::mb_block_stats_u8,
    scalar::mb_block_stats_s16,
    scalar::sad16,
    scalar::sad16_x4,
    scalar::sad16_half,
    scalar::sad16_cross,
    scalar::sad16_cross_full,
    scalar::sad16_cross_full3,
    scalar::sad16_cross_hv,
    scalar::sad8x8,
    scalar::pred_stats16,
    scalar::pred_error,
    scalar::pred_error_bi,
    scalar::reconstruct,
    scalar::reconstruct_bi,
    scalar::copy_block_u8,
    scalar::fill_block_u8,
    scalar::zero_block_s16,
    scalar::scan_mask,
    scalar::fdct_s16_or_zero,
    "scalar",
};

}  // namespace vk::video_detail
