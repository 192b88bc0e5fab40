// 128-bit building blocks shared by the SSE2 and AVX2 files. Everything here
// has internal linkage, so each file gets a copy compiled for its own level.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "video_internal.h"

namespace vk::video_detail {
namespace {

inline __m128i load8(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline void store8(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

// Exact four-sample mean from rounded pair means ab, cd and the pair
// differences a ^ b, c ^ d: avg(ab, cd) rounds up once too often when ab + cd
// is odd and either pair sum was odd.
inline __m128i avg4_pairs(__m128i ab, __m128i ab_diff, __m128i cd, __m128i cd_diff) {
  const __m128i odd = _mm_and_si128(_mm_or_si128(ab_diff, cd_diff),
                                    _mm_and_si128(_mm_xor_si128(ab, cd), _mm_set1_epi8(1)));
  return _mm_sub_epi8(_mm_avg_epu8(ab, cd), odd);
}
inline __m128i avg4(__m128i a, __m128i b, __m128i c, __m128i d, __m128i ab, __m128i cd) {
  return avg4_pairs(ab, _mm_xor_si128(a, b), cd, _mm_xor_si128(c, d));
}

// 16 (kWide) or 8 predicted samples of row y of a reference in mode `half`.
template <bool kWide>
inline __m128i predict_row(const std::uint8_t* p, std::ptrdiff_t stride, int half) {
  auto ld = [](const std::uint8_t* q) { return kWide ? load16(q) : load8(q); };
  switch (half & 3) {
    case 0: return ld(p);
    case kHalfX: return _mm_avg_epu8(ld(p), ld(p + 1));
    case kHalfY: return _mm_avg_epu8(ld(p), ld(p + stride));
    default: {
      const __m128i a = ld(p), b = ld(p + 1), c = ld(p + stride), d = ld(p + stride + 1);
      return avg4(a, b, c, d, _mm_avg_epu8(a, b), _mm_avg_epu8(c, d));
    }
  }
}

inline std::uint32_t hsum_epi32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

inline std::uint32_t hsum_sad(__m128i v) {
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
}

// An 8x8 block's statistics from its sum and sum of squares.
inline BlockStats finish_stats(std::int64_t s, std::int64_t ss) {
  return {static_cast<std::int32_t>(s), static_cast<std::int32_t>((64 * ss - s * s) / 4096)};
}

inline void transpose8x8(__m128i r[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Pair constants for one transform pass: pairs[o][j] holds (m(o, 2j), m(o, 2j+1))
// as the low and high halves of a 32-bit lane, m(o, i) = basis[o][i] or, when
// transposed, basis[i][o].
struct PassConstants {
  std::int32_t pairs[8][4];
};

constexpr std::int32_t pair(std::int16_t m0, std::int16_t m1) {
  return static_cast<std::int32_t>(static_cast<std::uint16_t>(m0) |
                                   (static_cast<std::uint32_t>(static_cast<std::uint16_t>(m1)) << 16));
}

constexpr PassConstants make_pass(const std::int16_t (*basis)[8], bool transposed) {
  PassConstants k{};
  for (int o = 0; o < 8; ++o)
    for (int j = 0; j < 4; ++j) {
      const int i = 2 * j;
      k.pairs[o][j] = transposed ? pair(basis[i][o], basis[i + 1][o]) : pair(basis[o][i], basis[o][i + 1]);
    }
  return k;
}

// The basis is even or odd about its middle: c(u, 7 - x) = (-1)^u c(u, x), and
// the rounded constants keep that exactly. So a pass can fold either its inputs
// or its outputs in half, with the same integer sums.
//   in_sym (out[u] = sum_x m(u, x) in[x]): even u take in[x] + in[7-x], odd u
//     in[x] - in[7-x], x < 4; a[j] holds the pairs of output 2j, b[j] of 2j+1.
//   out_sym (out[x] = sum_u m(u, x) in[u]): E = even-u terms, O = odd-u terms;
//     out[x] = E + O and out[7-x] = E - O for x < 4; a[x] holds the even pairs
//     (u 0,2 and 4,6), b[x] the odd ones (1,3 and 5,7).
struct SymConstants {
  std::int32_t a[4][2];
  std::int32_t b[4][2];
};

constexpr SymConstants make_in_sym(const std::int16_t (*basis)[8]) {
  SymConstants k{};
  for (int j = 0; j < 4; ++j) {
    k.a[j][0] = pair(basis[2 * j][0], basis[2 * j][1]);
    k.a[j][1] = pair(basis[2 * j][2], basis[2 * j][3]);
    k.b[j][0] = pair(basis[2 * j + 1][0], basis[2 * j + 1][1]);
    k.b[j][1] = pair(basis[2 * j + 1][2], basis[2 * j + 1][3]);
  }
  return k;
}

constexpr SymConstants make_out_sym(const std::int16_t (*basis)[8]) {
  SymConstants k{};
  for (int x = 0; x < 4; ++x) {
    k.a[x][0] = pair(basis[0][x], basis[2][x]);
    k.a[x][1] = pair(basis[4][x], basis[6][x]);
    k.b[x][0] = pair(basis[1][x], basis[3][x]);
    k.b[x][1] = pair(basis[5][x], basis[7][x]);
  }
  return k;
}

// The transform constants of both directions.
struct TransformConstants {
  SymConstants fdct1;  // rows of the forward transform, inputs folded
  PassConstants fdct2;
  SymConstants idct1, idct2;  // outputs folded
};
inline constexpr TransformConstants kTransformConstants = {make_in_sym(kBasis15), make_pass(kBasis14, false),
                                                           make_out_sym(kBasis15), make_out_sym(kBasis14)};

inline void store_block_s16(std::int16_t* dst, std::ptrdiff_t stride, const __m128i r[8]) {
  for (int y = 0; y < 8; ++y) store16(dst + y * stride, r[y]);
}

// The transform drivers, over a level's passes P: P::plain, P::in_sym and
// P::out_sym compute out[o] = (sum_i m(o, i) in[i] + round) >> shift saturated
// to int16_t, for 8 rows of 8 int16_t (the folded forms as described above).

template <class P>
void fdct_rows(__m128i r[8], int frac, std::int32_t sum, std::int16_t out[64]) {
  const TransformConstants& k = kTransformConstants;
  __m128i t[8];
  transpose8x8(r);
  P::in_sym(r, k.fdct1, 15 - frac, t);
  transpose8x8(t);
  P::plain(t, k.fdct2, 14 + frac, r);
  store_block_s16(out, 8, r);
  const std::int32_t dc = (sum + 4) >> 3;
  out[0] = static_cast<std::int16_t>(dc < -32768 ? -32768 : dc > 32767 ? 32767 : dc);
}

template <class P>
void fdct_u8_with(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128);
  __m128i r[8], sad = zero;
  for (int y = 0; y < 8; ++y) {
    const __m128i p = load8(src + y * stride);
    sad = _mm_add_epi64(sad, _mm_sad_epu8(p, zero));
    r[y] = _mm_sub_epi16(_mm_unpacklo_epi8(p, zero), bias);
  }
  fdct_rows<P>(r, kFdctFracU8, _mm_cvtsi128_si32(sad), out);
}

template <class P>
void fdct_s16_with(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  __m128i r[8], sum = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    r[y] = load16(src + y * stride);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(r[y], _mm_set1_epi16(1)));
  }
  fdct_rows<P>(r, kFdctFracS16, static_cast<std::int32_t>(hsum_epi32(sum)), out);
}

// False when some coefficient row's magnitudes sum beyond kIdctRowLimit, so
// that the 16-bit intermediate could saturate. After the transpose, lane v of
// the column sum is row v's sum (each |F| <= 32768, so 8 fit 16 bits unsigned).
inline bool idct_rows_fit(const __m128i cols[8]) {
  __m128i sum = _mm_setzero_si128();
  for (int u = 0; u < 8; ++u) {
    const __m128i neg = _mm_sub_epi16(_mm_setzero_si128(), cols[u]);
    const __m128i sign = _mm_srai_epi16(cols[u], 15);
    // |x| as unsigned 16 bits (-32768 -> 32768), saturating the running sum.
    sum = _mm_adds_epu16(sum, _mm_or_si128(_mm_and_si128(sign, neg), _mm_andnot_si128(sign, cols[u])));
  }
  const __m128i over = _mm_subs_epu16(sum, _mm_set1_epi16(kIdctRowLimit));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) == 0xFFFF;
}

template <class P>
bool idct_rows(const std::int16_t in[64], __m128i r[8]) {
  const TransformConstants& k = kTransformConstants;
  __m128i t[8];
  for (int y = 0; y < 8; ++y) r[y] = load16(in + 8 * y);
  transpose8x8(r);
  if (!idct_rows_fit(r)) return false;
  P::out_sym(r, k.idct1, 15 - kIdctFrac, t);
  transpose8x8(t);
  P::out_sym(t, k.idct2, 14 + kIdctFrac, r);
  return true;
}

template <class P>
void idct_u8_with(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride) {
  __m128i r[8];
  if (!idct_rows<P>(in, r)) return scalar::idct_u8(in, dst, stride);
  for (int y = 0; y < 8; ++y) store8(dst + y * stride, _mm_packus_epi16(r[y], r[y]));
}

template <class P>
void idct_s16_with(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride) {
  __m128i r[8];
  if (!idct_rows<P>(in, r)) return scalar::idct_s16(in, dst, stride);
  store_block_s16(dst, stride, r);
}

// Mismatch control on a stored block: toggle coefficient 63 when the sum is even.
inline void mismatch_control_simd(std::int16_t coef[64]) {
  __m128i x = load16(coef);
  for (int i = 8; i < 64; i += 8) x = _mm_xor_si128(x, load16(coef + i));
  x = _mm_and_si128(x, _mm_set1_epi16(1));
  x = _mm_sad_epu8(x, _mm_setzero_si128());
  if (!(hsum_sad(x) & 1)) coef[63] = static_cast<std::int16_t>((coef[63] & 1) ? coef[63] - 1 : coef[63] + 1);
}

// Prediction error and reconstruction of 8- or 16-wide rows, one or two
// references.
template <bool kBi>
void pred_error_rows(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                     std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride,
                     int half_b, int width, int height, std::int16_t* out, std::ptrdiff_t out_stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* ra = ref_a + y * ref_a_stride;
    const std::uint8_t* rb = kBi ? ref_b + y * ref_b_stride : nullptr;
    std::int16_t* o = out + y * out_stride;
    if (width == 16) {
      __m128i p = predict_row<true>(ra, ref_a_stride, half_a);
      if (kBi) p = _mm_avg_epu8(p, predict_row<true>(rb, ref_b_stride, half_b));
      const __m128i c = load16(cur + y * cur_stride);
      store16(o, _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero)));
      store16(o + 8, _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero)));
    } else {
      __m128i p = predict_row<false>(ra, ref_a_stride, half_a);
      if (kBi) p = _mm_avg_epu8(p, predict_row<false>(rb, ref_b_stride, half_b));
      const __m128i c = load8(cur + y * cur_stride);
      store16(o, _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero)));
    }
  }
}

template <bool kBi>
void reconstruct_rows(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                      std::ptrdiff_t ref_b_stride, int half_b, const std::int16_t* residual,
                      std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                      std::ptrdiff_t dst_stride) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* ra = ref_a + y * ref_a_stride;
    const std::uint8_t* rb = kBi ? ref_b + y * ref_b_stride : nullptr;
    const std::int16_t* r = residual ? residual + y * residual_stride : nullptr;
    std::uint8_t* d = dst + y * dst_stride;
    if (width == 16) {
      __m128i p = predict_row<true>(ra, ref_a_stride, half_a);
      if (kBi) p = _mm_avg_epu8(p, predict_row<true>(rb, ref_b_stride, half_b));
      if (r) {
        // Saturating adds keep the sign of any overflow, so the final clamp equals the scalar one.
        const __m128i lo = _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), load16(r));
        const __m128i hi = _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), load16(r + 8));
        p = _mm_packus_epi16(lo, hi);
      }
      store16(d, p);
    } else {
      __m128i p = predict_row<false>(ra, ref_a_stride, half_a);
      if (kBi) p = _mm_avg_epu8(p, predict_row<false>(rb, ref_b_stride, half_b));
      if (r) p = _mm_packus_epi16(_mm_adds_epi16(_mm_unpacklo_epi8(p, zero), load16(r)), zero);
      store8(d, p);
    }
  }
}

// Inverse quantisation drivers over a level's row kernel (coefficients 0..63
// from levels, DC included, saturated), adding the DC rule and mismatch control.
using DequantRowsFn = void (*)(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64],
                               int q);

template <DequantRowsFn kRows>
void dequant_intra_with(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                        int intra_dc_precision) {
  const std::int32_t dc = level[0] * (1 << (3 - intra_dc_precision));
  kRows(level, coef, matrix, q);
  coef[0] = static_cast<std::int16_t>(dc < -2048 ? -2048 : dc > 2047 ? 2047 : dc);
  mismatch_control_simd(coef);
}

template <DequantRowsFn kRows>
void dequant_inter_with(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q) {
  kRows(level, coef, matrix, q);
  mismatch_control_simd(coef);
}

}  // namespace
}  // namespace vk::video_detail
