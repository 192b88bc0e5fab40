// AVX2 variants of the video family, bit-exact with the scalar references.
// Kernels where 256 bits do not pay keep their SSE2 variants.
#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "dct_avx2.h"
#include "video_simd.h"

namespace vk::video_detail {
namespace avx2 {
namespace {

inline std::uint32_t hsum_sad256(__m256i v) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return hsum_sad(s);
}

inline std::uint32_t hsum_epi32_256(__m256i v) {
  return hsum_epi32(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// Inverse: rows [0|1], [2|3], [4|5], [6|7] of 16-bit results, or false when a
// first-pass value leaves what 16 bits hold (the caller then takes the
// reference, which keeps 32 bits). A first-pass sum that wraps 32 bits (only
// far outside the coefficient range) wraps by at least 2^32 - 86568 x 32768,
// so it too lands outside and is caught.
// kNo46: coefficient rows 4 and 6 are zero (four blocks in five the encoder
// reconstructs; rows 5 and 7 seldom are, mismatch control sets coefficient
// 63), so their pair is left out of both passes.
template <bool kNo46>
inline bool idct_avx2_pairs(const __m256i x[4], __m256i out[4]) {
  constexpr int kShift1 = 15 - kIdctFrac, kShift2 = 14 + kIdctFrac;
  const __m256i even_odd = lane_bytes(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  // (a[x], b[x]) pairs from [t0 t1 t2 t3 t7 t6 t5 t4] rows.
  const __m256i pair_rev = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 6, 7, 14, 15, 4, 5,
                                            12, 13, 2, 3, 10, 11, 0, 1, 8, 9);
  __m256i p[4] = {}, fit = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) {
    if (kNo46 && r == 1) continue;
    const __m256i z = _mm256_shuffle_epi8(x[r], even_odd);
    const __m256i m0 = _mm256_madd_epi16(z, load32(kDct.inv_rows[0]));
    const __m256i m1 = _mm256_madd_epi16(z, load32(kDct.inv_rows[1]));
    const __m256i m2 = _mm256_madd_epi16(z, load32(kDct.inv_rows[2]));
    const __m256i m3 = _mm256_madd_epi16(z, load32(kDct.inv_rows[3]));
    const __m256i a = _mm256_hadd_epi32(m0, m1), b = _mm256_hadd_epi32(m2, m3);  // [E0 O0 E1 O1], [E2 O2 E3 O3]
    const __m256i lo = round_shift<kShift1>(_mm256_hadd_epi32(a, b));            // t0 t1 t2 t3
    const __m256i hi = round_shift<kShift1>(_mm256_hsub_epi32(a, b));            // t7 t6 t5 t4
    const __m256i bias = _mm256_set1_epi32(0x8000);
    fit = _mm256_or_si256(fit, _mm256_or_si256(_mm256_add_epi32(lo, bias), _mm256_add_epi32(hi, bias)));
    p[r] = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0)),
                               pair_rev);
  }
  if (!_mm256_testz_si256(fit, _mm256_set1_epi32(static_cast<std::int32_t>(0xFFFF0000u)))) return false;
  __m256i r[8];
  for (int y = 0; y < 4; ++y) {
    const std::int32_t* c = kDct.inv_cols[y];
    __m256i e = _mm256_madd_epi16(p[0], _mm256_set1_epi32(c[0]));
    if (!kNo46) e = _mm256_add_epi32(e, _mm256_madd_epi16(p[1], _mm256_set1_epi32(c[1])));
    const __m256i o = _mm256_add_epi32(_mm256_madd_epi16(p[2], _mm256_set1_epi32(c[2])),
                                       _mm256_madd_epi16(p[3], _mm256_set1_epi32(c[3])));
    r[y] = round_shift<kShift2>(_mm256_add_epi32(e, o));
    r[7 - y] = round_shift<kShift2>(_mm256_sub_epi32(e, o));
  }
  for (int k = 0; k < 4; ++k)
    out[k] = _mm256_permute4x64_epi64(_mm256_packs_epi32(r[2 * k], r[2 * k + 1]), _MM_SHUFFLE(3, 1, 2, 0));
  return true;
}

inline bool idct_avx2(const std::int16_t in[64], __m256i out[4]) {
  static constexpr int kRows[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
  __m256i x[4];
  for (int r = 0; r < 4; ++r) x[r] = two_rows(in + 8 * kRows[r][0], in + 8 * kRows[r][1]);
  if (_mm256_testz_si256(x[1], x[1])) return idct_avx2_pairs<true>(x, out);
  return idct_avx2_pairs<false>(x, out);
}

}  // namespace

void fdct_u8(const std::uint8_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  __m256i rows[4], dc_terms = _mm256_setzero_si256();
  // The level shift by -128: -256 on each of the four folded sums of output 0.
  constexpr int kShiftedDc = -256 * 4 * kBasis15[0][0];
  // In intra pictures this is the encoder's first look at each source block,
  // left to right, and it waited here on memory: ask for the next 64 bytes of
  // the 8 rows, as mb_block_stats_u8 does (intra-only 1080p about 10% faster).
  // Once per 64 bytes walked: the blocks starting later in the same line would
  // ask for the same lines again.
  if ((reinterpret_cast<std::uintptr_t>(src) & 63) < 8)
    for (int y = 0; y < 8; ++y)
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(src) + 64 + y * stride),
                   _MM_HINT_T0);
  for (int r = 0; r < 4; ++r) {
    // Rows 0 1, 2 3, 5 4, 7 6, as the second pass folds them.
    const int y0 = r < 2 ? 2 * r : 2 * r + 1, y1 = r < 2 ? 2 * r + 1 : 2 * r;
    const __m128i b = _mm_unpacklo_epi64(load8(src + y0 * stride), load8(src + y1 * stride));
    rows[r] = fdct_row_pass<15 - kFdctFracU8, kShiftedDc>(_mm256_cvtepu8_epi16(b), &dc_terms);
  }
  fdct_col_pass<14 + kFdctFracU8, true>(rows, (block_sum(dc_terms) + 4) >> 3, out);
}

void fdct_s16(const std::int16_t* src, std::ptrdiff_t stride, std::int16_t out[64]) {
  __m256i rows[4], dc_terms = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) {
    const int y0 = r < 2 ? 2 * r : 2 * r + 1, y1 = r < 2 ? 2 * r + 1 : 2 * r;  // as fdct_u8
    rows[r] = fdct_row_pass<15 - kFdctFracS16, 0>(two_rows(src + y0 * stride, src + y1 * stride), &dc_terms);
  }
  fdct_col_pass<14 + kFdctFracS16, false>(rows, (block_sum(dc_terms) + 4) >> 3, out);
}

void idct_u8(const std::int16_t in[64], std::uint8_t* dst, std::ptrdiff_t stride) {
  __m256i rows[4];
  if (!idct_avx2(in, rows)) return scalar::idct_u8(in, dst, stride);
  for (int k = 0; k < 4; k += 2) {
    // Lane 0: rows 2k, 2k+2; lane 1: rows 2k+1, 2k+3.
    const __m256i b = _mm256_packus_epi16(rows[k], rows[k + 1]);
    const __m128i l0 = _mm256_castsi256_si128(b), l1 = _mm256_extracti128_si256(b, 1);
    std::uint8_t* d = dst + 2 * k * stride;
    store8(d, l0);
    store8(d + stride, l1);
    store8(d + 2 * stride, _mm_unpackhi_epi64(l0, l0));
    store8(d + 3 * stride, _mm_unpackhi_epi64(l1, l1));
  }
}

void idct_s16(const std::int16_t in[64], std::int16_t* dst, std::ptrdiff_t stride) {
  __m256i rows[4];
  if (!idct_avx2(in, rows)) return scalar::idct_s16(in, dst, stride);
  for (int k = 0; k < 4; ++k) {
    store16(dst + 2 * k * stride, _mm256_castsi256_si128(rows[k]));
    store16(dst + (2 * k + 1) * stride, _mm256_extracti128_si256(rows[k], 1));
  }
}

namespace {

// The zero levels among two registers of 16 (levels within -2047..2047, which
// the saturating byte packing keeps non-zero), as a 32-bit mask.
inline std::uint32_t zero_mask(__m256i a, __m256i b) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_packs_epi16(a, b), _mm256_setzero_si256())));
}

// The matrix quantisers over coefficients first..63 (slot 0 keeps its value
// when first); returns the non-zero count among them.
// Each row of 16 is read before it is written, so coef and level may be the
// same array.
//
// The reference's level is trunc(D), D = (F x s) x R in double precision,
// s = 16 / q. Single precision brackets it: with s_lo = s (1 - 2^-20) and
// s_hi = s (1 + 2^-20) rounded to float, P_lo = F x (R x s_lo) and P_hi =
// F x (R x s_hi) in float carry at most four roundings of 2^-24 each, so
// |P_lo| < |F s R| (1 - 2^-21) and |P_hi| > |F s R| (1 + 2^-21), while D lies
// within 2^-51 of F s R (relative): D is strictly between them. Where P_lo and
// P_hi truncate alike, so does D. A row of 16 with a lane where they differ
// (F s R on or near a whole number: power-of-two weights with F a multiple of
// q) is quantised again in double precision.
inline __m256i quant_row_double(const std::int16_t* coef, __m256d step, const float* recip) {
  __m128i q32[4];
  for (int h = 0; h < 4; ++h) {
    const __m128i c32 = _mm_cvtepi16_epi32(load8(reinterpret_cast<const std::uint8_t*>(coef + 4 * h)));
    const __m256d v = _mm256_mul_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(c32), step),
                                    _mm256_cvtps_pd(_mm_loadu_ps(recip + 4 * h)));
    q32[h] = _mm256_cvttpd_epi32(v);
  }
  const __m256i l32a = _mm256_inserti128_si256(_mm256_castsi128_si256(q32[0]), q32[2], 1);
  const __m256i l32b = _mm256_inserti128_si256(_mm256_castsi128_si256(q32[1]), q32[3], 1);
  // packs per lane: [0..3, 4..7 | 8..11, 12..15] is already in order.
  return _mm256_packs_epi32(l32a, l32b);
}

template <bool first>
int quant_matrix(const std::int16_t* coef, std::int16_t* level, int q, const float recip[64]) {
  // Slot 0's kept value goes in with the first row's store: stored on its own
  // after it, a following 32-byte read of the row (the scan mask) waited for
  // both stores to reach the cache.
  const __m256i kept = _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<std::uint16_t>(level[0])));
  const double step = quant_step(q);
  const __m256 s_lo = _mm256_set1_ps(static_cast<float>(step * (1.0 - 0x1p-20)));
  const __m256 s_hi = _mm256_set1_ps(static_cast<float>(step * (1.0 + 0x1p-20)));
  const __m256i lim = _mm256_set1_epi16(2047), nlim = _mm256_set1_epi16(-2047);
  __m256i even = _mm256_setzero_si256();
  int zeros = 0;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const int i = 16 * k;
    __m256i lo[2], same = _mm256_set1_epi32(-1);
    for (int h = 0; h < 2; ++h) {
      const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(load16(coef + i + 8 * h)));
      const __m256 r = _mm256_loadu_ps(recip + i + 8 * h);
      lo[h] = _mm256_cvttps_epi32(_mm256_mul_ps(f, _mm256_mul_ps(r, s_lo)));
      const __m256i hi = _mm256_cvttps_epi32(_mm256_mul_ps(f, _mm256_mul_ps(r, s_hi)));
      __m256i eq = _mm256_cmpeq_epi32(lo[h], hi);
      if (k == 0 && h == 0 && first) eq = _mm256_or_si256(eq, _mm256_setr_epi32(-1, 0, 0, 0, 0, 0, 0, 0));
      same = _mm256_and_si256(same, eq);
    }
    // [0..7] and [8..15] as 16 bits, in order.
    __m256i r = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo[0], lo[1]), _MM_SHUFFLE(3, 1, 2, 0));
    if (_mm256_movemask_epi8(same) != -1) [[unlikely]]
      r = quant_row_double(coef + i, _mm256_set1_pd(step), recip + i);
    r = _mm256_max_epi16(_mm256_min_epi16(r, lim), nlim);
    if (k == 0 && first) {
      // Slot 0 counts as zero; it stores its kept value.
      r = _mm256_and_si256(r, _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(level), _mm256_or_si256(r, kept));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(level + i), r);
    }
    if (k & 1) {
      zeros += __builtin_popcount(zero_mask(even, r));
    } else {
      even = r;
    }
  }
  return 64 - zeros;
}

}  // namespace

int quant_intra_ac(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  return quant_matrix<true>(coef, level, q, recip);
}

int quant_inter_matrix(const std::int16_t coef[64], std::int16_t level[64], int q, const float recip[64]) {
  return quant_matrix<false>(coef, level, q, recip);
}

// trunc(|F| x m / 65536) with F's sign (sign() also gives 0 for F = 0).
int quant_inter_flat(const std::int16_t coef[64], std::int16_t level[64], int q) {
  const __m256i lim = _mm256_set1_epi16(2047);
  const __m256i m = _mm256_set1_epi16(static_cast<std::int16_t>(quant_flat_multiplier(q)));
  // Counted a pair of rows at a time: kept for one count at the end, the four
  // rows went through the stack. The limit applies to the magnitude (|F| of
  // -32768 reads as 32768 unsigned), before the sign.
  __m256i even = _mm256_setzero_si256();
  int zeros = 0;
  for (int k = 0; k < 4; ++k) {
    __m256i c = load32(coef + 16 * k);
    __m256i a = _mm256_abs_epi16(c);
    if (q != 1) a = _mm256_mulhi_epu16(a, m);
    c = _mm256_sign_epi16(_mm256_min_epu16(a, lim), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(level + 16 * k), c);
    if (k & 1) {
      zeros += __builtin_popcount(zero_mask(even, c));
    } else {
      even = c;
    }
  }
  return 64 - zeros;
}

namespace {

// F = sign(L) x min(trunc(a x Wq / 2^s), 2048), then at most 2047, with a = |L|,
// s = 4 (intra: 2 L W q / 32) or a = 2|L| + 1, s = 5 (non-intra; L = 0 gives 0
// through the sign). The 32-bit product a x Wq comes in two 16-bit halves; a
// high half of 2^(s-1) or more means at least 2^15 after the shift, which the
// clamp to 2048 catches once bit 15 is set.
template <bool kIntra>
inline __m256i dequant16(__m256i l, __m256i wq) {
  constexpr int kShift = kIntra ? 4 : 5;
  __m256i a = _mm256_abs_epi16(l);
  if (!kIntra) a = _mm256_add_epi16(_mm256_add_epi16(a, a), _mm256_set1_epi16(1));
  const __m256i lo = _mm256_mullo_epi16(a, wq), hi = _mm256_mulhi_epu16(a, wq);
  const __m256i big = _mm256_min_epu16(hi, _mm256_set1_epi16(1 << (kShift - 1)));
  const __m256i m = _mm256_or_si256(_mm256_srli_epi16(lo, kShift), _mm256_slli_epi16(big, 16 - kShift));
  const __m256i f = _mm256_sign_epi16(_mm256_min_epu16(m, _mm256_set1_epi16(2048)), l);
  return _mm256_min_epi16(f, _mm256_set1_epi16(2047));
}

// Both inverse quantisers with the DC rule (intra) and mismatch control: the
// block stays in registers until coefficient 63 is settled, so level and coef
// may be the same array.
template <bool kIntra>
void dequant(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
             int intra_dc_precision) {
  const __m256i qv = _mm256_set1_epi16(static_cast<std::int16_t>(q));
  __m256i r[4];
  for (int k = 0; k < 4; ++k)
    r[k] = dequant16<kIntra>(load32(level + 16 * k),
                             _mm256_mullo_epi16(_mm256_cvtepu8_epi16(load16(matrix + 16 * k)), qv));
  if (kIntra) {
    const std::int32_t dc = level[0] * (1 << (3 - intra_dc_precision));
    r[0] = _mm256_insert_epi16(r[0], static_cast<std::int16_t>(std::clamp(dc, -2048, 2047)), 0);
  }
  const __m256i x = _mm256_xor_si256(_mm256_xor_si256(r[0], r[1]), _mm256_xor_si256(r[2], r[3]));
  const int odd = __builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(_mm256_slli_epi16(x, 15)))) & 1;
  // An even sum toggles the lowest bit of coefficient 63 (odd - 1, even + 1).
  r[3] = _mm256_xor_si256(r[3], _mm256_set_epi16(static_cast<std::int16_t>(odd ^ 1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0, 0, 0, 0));
  for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 16 * k), r[k]);
}

}  // namespace

void dequant_intra(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q,
                   int intra_dc_precision) {
  dequant<true>(level, coef, matrix, q, intra_dc_precision);
}

void dequant_inter(const std::int16_t level[64], std::int16_t coef[64], const std::uint8_t matrix[64], int q) {
  dequant<false>(level, coef, matrix, q, 0);
}

Activity activity_s16(const std::int16_t* src, std::ptrdiff_t stride) {
  __m256i r[16];
  for (int y = 0; y < 16; ++y) r[y] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + y * stride));
  const __m256i ones = _mm256_set1_epi16(1);
  auto absdiff = [&](__m256i a, __m256i b) { return _mm256_madd_epi16(_mm256_abs_epi16(_mm256_sub_epi16(a, b)), ones); };
  __m256i frame = _mm256_setzero_si256(), field = frame;
  for (int i = 0; i < 15; ++i) {
    if (i != 7) frame = _mm256_add_epi32(frame, absdiff(r[i], r[i + 1]));
    if (i < 14) field = _mm256_add_epi32(field, absdiff(r[i], r[i + 2]));
  }
  return {hsum_epi32_256(frame), hsum_epi32_256(field)};
}

namespace {

// Four blocks' statistics from 64-bit lanes holding (sum, sum of squares) as
// their low and high halves, in block order: var = (64 ss - sum^2) >> 12,
// which is the reference's floor division since the value is never negative
// (sum^2 <= 64 ss). The sums of squares stay below 2^31 (64 x 4095^2).
inline void finish_stats4(__m256i sum_sq, BlockStats out[4]) {
  static_assert(sizeof(BlockStats) == 8, "BlockStats is two int32 values");
  const __m256i sq64 = _mm256_slli_epi64(_mm256_srli_epi64(sum_sq, 32), 6);
  const __m256i var = _mm256_srli_epi64(_mm256_sub_epi64(sq64, _mm256_mul_epi32(sum_sq, sum_sq)), 12);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blend_epi32(sum_sq, _mm256_slli_epi64(var, 32), 0xAA));
}

}  // namespace

void mb_block_stats_s16(const std::int16_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  const std::ptrdiff_t s = field ? 2 * stride : stride;
  const std::int16_t* lower = field ? src + stride : src + 8 * stride;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sums[2];
  for (int half = 0; half < 2; ++half) {
    const std::int16_t* p = half ? lower : src;
    __m256i sum = _mm256_setzero_si256(), sq = sum;
    for (int y = 0; y < 8; ++y) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + y * s));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, ones));
      sq = _mm256_add_epi32(sq, _mm256_madd_epi16(v, v));
    }
    // Lane 0: the left block, lane 1: the right block.
    sums[half] = _mm256_hadd_epi32(sum, sq);
  }
  // [sum, sq] of blocks 0 and 2 in lane 0, 1 and 3 in lane 1.
  const __m256i t = _mm256_hadd_epi32(sums[0], sums[1]);
  finish_stats4(_mm256_permute4x64_epi64(t, _MM_SHUFFLE(3, 1, 2, 0)), out);
}

void mb_block_stats_u8(const std::uint8_t* src, std::ptrdiff_t stride, bool field, BlockStats out[4]) {
  const std::ptrdiff_t s = field ? 2 * stride : stride;
  const std::uint8_t* lower = field ? src + stride : src + 8 * stride;
  const __m256i zero = _mm256_setzero_si256();
  __m256i sum = zero, sq_left = zero, sq_right = zero;
  // The encoder measures each source macroblock first with this call, walking
  // left to right, and waited here on memory: ask for the next 64 bytes of the
  // 16 rows (the macroblocks to the right). A prefetch is a hint that neither
  // faults nor reads into the program, so a picture's last column is no concern.
  // Once per 64 bytes walked, as fdct_u8.
  if (!field && (reinterpret_cast<std::uintptr_t>(src) & 63) < 16)
    for (int y = 0; y < 16; ++y)
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(src) + 64 + y * stride),
                   _MM_HINT_T0);
  for (int y = 0; y < 8; ++y) {
    // Lane 0: a row of blocks 0 and 1; lane 1: the same row of blocks 2 and 3.
    const __m256i v = two_rows(src + y * s, lower + y * s);
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(v, zero));
    const __m256i l = _mm256_unpacklo_epi8(v, zero), h = _mm256_unpackhi_epi8(v, zero);
    sq_left = _mm256_add_epi32(sq_left, _mm256_madd_epi16(l, l));
    sq_right = _mm256_add_epi32(sq_right, _mm256_madd_epi16(h, h));
  }
  // [b0 b1 b0 b1 | b2 b3 b2 b3] after two horizontal adds, then next to the
  // sums ([b0 | b1 | b2 | b3] in 64 bits).
  const __m256i h = _mm256_hadd_epi32(sq_left, sq_right);
  const __m256i sq = _mm256_shuffle_epi32(_mm256_hadd_epi32(h, h), _MM_SHUFFLE(1, 1, 0, 0));
  finish_stats4(_mm256_blend_epi32(sum, sq, 0xAA), out);
}

std::uint32_t sad16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                    std::ptrdiff_t ref_stride, int height) {
  __m256i s = _mm256_setzero_si256();
  for (int y = 0; y < height; y += 2) {
    const __m256i c = two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride);
    const __m256i r = two_rows(ref + y * ref_stride, ref + (y + 1) * ref_stride);
    s = _mm256_add_epi64(s, _mm256_sad_epu8(c, r));
  }
  return hsum_sad256(s);
}

namespace {

// A loop of fixed length per height (unrolled, no loop exit to mispredict
// when the encoder mixes both heights).
template <int kHeight>
void sad16_x4_rows(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
                   std::ptrdiff_t ref_stride, std::uint32_t out[4]) {
  const std::uint8_t *r0 = ref[0], *r1 = ref[1], *r2 = ref[2], *r3 = ref[3];
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  for (int y = 0; y < kHeight; y += 2) {
    const __m256i c = two_rows(cur, cur + cur_stride);
    s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(c, two_rows(r0, r0 + ref_stride)));
    s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(c, two_rows(r1, r1 + ref_stride)));
    s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(c, two_rows(r2, r2 + ref_stride)));
    s3 = _mm256_add_epi64(s3, _mm256_sad_epu8(c, two_rows(r3, r3 + ref_stride)));
    cur += 2 * cur_stride;
    r0 += 2 * ref_stride;
    r1 += 2 * ref_stride;
    r2 += 2 * ref_stride;
    r3 += 2 * ref_stride;
  }
  // Every 64-bit partial sum fits 32 bits: pair them as [s0 s1], [s2 s3] and
  // add the four partials of each across.
  const __m256i s01 = _mm256_or_si256(s0, _mm256_slli_epi64(s1, 32));
  const __m256i s23 = _mm256_or_si256(s2, _mm256_slli_epi64(s3, 32));
  const __m256i t = _mm256_add_epi32(_mm256_unpacklo_epi64(s01, s23), _mm256_unpackhi_epi64(s01, s23));
  store16(out, _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
}

}  // namespace

void sad16_x4(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* const ref[4],
              std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  if (height == 16) return sad16_x4_rows<16>(cur, cur_stride, ref, ref_stride, out);
  sad16_x4_rows<8>(cur, cur_stride, ref, ref_stride, out);
}

std::uint32_t sad16_half(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half) {
  __m256i s = _mm256_setzero_si256();
  switch (half & 3) {
    case 0: return sad16(cur, cur_stride, ref, ref_stride, height);
    case kHalfX:
      for (int y = 0; y < height; y += 2) {
        const std::uint8_t* r = ref + y * ref_stride;
        const __m256i p = _mm256_avg_epu8(two_rows(r, r + ref_stride), two_rows(r + 1, r + ref_stride + 1));
        s = _mm256_add_epi64(s, _mm256_sad_epu8(two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride), p));
      }
      break;
    case kHalfY:
      for (int y = 0; y < height; y += 2) {
        const std::uint8_t* r = ref + y * ref_stride;
        const __m256i p = _mm256_avg_epu8(two_rows(r, r + ref_stride), two_rows(r + ref_stride, r + 2 * ref_stride));
        s = _mm256_add_epi64(s, _mm256_sad_epu8(two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride), p));
      }
      break;
    default: {
      // Rows [y | y+1] and their right neighbours; the rows below, [y+1 | y+2],
      // come from this pair and the next one, so each row is read once. The
      // last step reads only row `height`, the last the mode covers.
      const __m256i one = _mm256_set1_epi8(1);
      __m256i a = two_rows(ref, ref + ref_stride), b = two_rows(ref + 1, ref + ref_stride + 1);
      __m256i ab = _mm256_avg_epu8(a, b), x = _mm256_xor_si256(a, b);
      for (int y = 0; y < height; y += 2) {
        const std::uint8_t* n = ref + (y + 2) * ref_stride;
        if (y + 2 < height) {
          a = two_rows(n, n + ref_stride);
          b = two_rows(n + 1, n + ref_stride + 1);
        } else {
          a = _mm256_castsi128_si256(load16(n));
          b = _mm256_castsi128_si256(load16(n + 1));
        }
        const __m256i ab_next = _mm256_avg_epu8(a, b), x_next = _mm256_xor_si256(a, b);
        const __m256i cd = _mm256_permute2x128_si256(ab, ab_next, 0x21);
        const __m256i x_below = _mm256_permute2x128_si256(x, x_next, 0x21);
        const __m256i odd = _mm256_and_si256(_mm256_or_si256(x, x_below), _mm256_and_si256(_mm256_xor_si256(ab, cd), one));
        const __m256i p = _mm256_sub_epi8(_mm256_avg_epu8(ab, cd), odd);
        s = _mm256_add_epi64(s, _mm256_sad_epu8(two_rows(cur + y * cur_stride, cur + (y + 1) * cur_stride), p));
        ab = ab_next;
        x = x_next;
      }
      break;
    }
  }
  return hsum_sad256(s);
}

namespace {

// The predictors hand their callers 16-bit samples. Full-sample, H and V
// predictions are formed in 8 bits (avg_epu8 is the standard's (a + b + 1) >> 1)
// and widened once; HV is formed from 16-bit pair sums, where
// (a + b + c + d + 2) >> 2 is a plain sum and shift (the 8-bit exact form
// takes a correction term that costs more than the second widening).
inline __m256i wide16(const std::uint8_t* q) { return _mm256_cvtepu8_epi16(load16(q)); }
inline __m256i mean4_sums(__m256i ab, __m256i cd) {
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(ab, cd), _mm256_set1_epi16(2)), 2);
}
inline __m256i widen(__m128i v) { return _mm256_cvtepu8_epi16(v); }
inline __m256i widen(__m256i v) { return v; }
// (pa + pb + 1) >> 1 of two predictions as the predictors give them (8 bits
// as __m128i, 16 bits as __m256i), widened.
inline __m256i average(__m128i a, __m128i b) { return widen(_mm_avg_epu8(a, b)); }
template <class A, class B>
inline __m256i average(A a, B b) {
  return _mm256_avg_epu16(widen(a), widen(b));
}

// The predicted 16-sample rows of a reference in half-sample mode kHalf, top to
// bottom (raw(): 8 bits, or 16 bits for HV; next(): 16 bits). Each reference
// row is read once: the vertical modes keep the row below (HV: its pair sum)
// for the next output row.
// A predictor's carried row: 128 bits, or 256 for HV's 16-bit pair sums.
template <bool kWide>
struct Carry {
  __m128i v = _mm_setzero_si128();
};
template <>
struct Carry<true> {
  __m256i v = _mm256_setzero_si256();
};

template <int kHalf>
class PredictedRows {
 public:
  PredictedRows(const std::uint8_t* p, std::ptrdiff_t stride) : p_(p), stride_(stride) {
    if constexpr (kHalf == kHalfY) {
      above_.v = load16(p);
    } else if constexpr (kHalf == (kHalfX | kHalfY)) {
      above_.v = pair_sum(p);
    }
  }

  auto raw() {
    const std::uint8_t* p = p_;
    p_ += stride_;
    if constexpr (kHalf == 0) {
      return load16(p);
    } else if constexpr (kHalf == kHalfX) {
      return _mm_avg_epu8(load16(p), load16(p + 1));
    } else if constexpr (kHalf == kHalfY) {
      const __m128i below = load16(p_), r = _mm_avg_epu8(above_.v, below);
      above_.v = below;
      return r;
    } else {
      const __m256i below = pair_sum(p_), r = mean4_sums(above_.v, below);
      above_.v = below;
      return r;
    }
  }
  __m256i next() { return widen(raw()); }

 private:
  static __m256i pair_sum(const std::uint8_t* q) { return _mm256_add_epi16(wide16(q), wide16(q + 1)); }
  const std::uint8_t* p_;
  std::ptrdiff_t stride_;
  // The row above (V) or its pair sum (HV). One member of the width the mode
  // needs: a 256-bit member in every mode made the compiler keep the
  // predictors of the bi-directional loops in memory.
  Carry<kHalf == (kHalfX | kHalfY)> above_;
};

// Two 8-sample rows [y | y+1] in one register (plain loads, which the address
// sanitizer sees; a load-high intrinsic would slip past it).
inline __m128i load_pair(const std::uint8_t* p, std::ptrdiff_t stride) {
  return _mm_unpacklo_epi64(load8(p), load8(p + stride));
}
// The same widened to 16 bits: row y in the low lane, y+1 in the high lane.
inline __m256i wide_pair(const std::uint8_t* p, std::ptrdiff_t stride) {
  return _mm256_cvtepu8_epi16(load_pair(p, stride));
}

// PredictedRows for 8-sample rows two at a time ([y | y+1] per call; the
// height is even; 16 bits: a row per lane). The vertical modes take the row
// below from the next pair (alignr, or a lane permute for HV's sums), and the
// last call reads only row `height`.
template <int kHalf>
class PredictedPairs {
 public:
  PredictedPairs(const std::uint8_t* p, std::ptrdiff_t stride, int height)
      : p_(p), stride_(stride), pairs_left_(height / 2) {
    if constexpr (kHalf == kHalfY) {
      top_.v = load_pair(p, stride);
    } else if constexpr (kHalf == (kHalfX | kHalfY)) {
      top_.v = _mm256_add_epi16(wide_pair(p, stride), wide_pair(p + 1, stride));
    }
  }

  auto raw() {
    const std::uint8_t* p = p_;
    p_ += 2 * stride_;
    if constexpr (kHalf == 0) {
      return load_pair(p, stride_);
    } else if constexpr (kHalf == kHalfX) {
      return _mm_avg_epu8(load_pair(p, stride_), load_pair(p + 1, stride_));
    } else {
      const bool last = --pairs_left_ == 0;
      auto below = [&](const std::uint8_t* q) { return last ? load8(q) : load_pair(q, stride_); };
      if constexpr (kHalf == kHalfY) {
        const __m128i n = below(p_), r = _mm_avg_epu8(top_.v, _mm_alignr_epi8(n, top_.v, 8));
        top_.v = n;
        return r;
      } else {
        const __m256i n = _mm256_add_epi16(widen(below(p_)), widen(below(p_ + 1)));
        const __m256i r = mean4_sums(top_.v, _mm256_permute2x128_si256(top_.v, n, 0x21));  // + [y+1 | y+2]
        top_.v = n;
        return r;
      }
    }
  }
  __m256i next() { return widen(raw()); }

 private:
  const std::uint8_t* p_;
  std::ptrdiff_t stride_;
  int pairs_left_;
  Carry<kHalf == (kHalfX | kHalfY)> top_;  // as PredictedRows::above_
};

// Calls f(std::integral_constant<int, half & 3>{}), so each mode gets a loop of its own.
// These helpers must inline: called out of line, the loops read their captured
// sizes and pointers through memory after every store (3x slower measured).
template <class F>
[[gnu::always_inline]] inline void with_mode(int half, F f) {
  switch (half & 3) {
    case 0: return f(std::integral_constant<int, 0>{});
    case kHalfX: return f(std::integral_constant<int, kHalfX>{});
    case kHalfY: return f(std::integral_constant<int, kHalfY>{});
    default: return f(std::integral_constant<int, kHalfX | kHalfY>{});
  }
}

// Calls f(mode a, mode b) as two integral constants: one switch over the 16
// pairs (a jump table) rather than one inside the other.
template <class F>
[[gnu::always_inline]] inline void with_modes(int half_a, int half_b, F f) {
  using X = std::integral_constant<int, kHalfX>;
  using Y = std::integral_constant<int, kHalfY>;
  using XY = std::integral_constant<int, kHalfX | kHalfY>;
  using O = std::integral_constant<int, 0>;
  switch ((half_a & 3) * 4 + (half_b & 3)) {
    case 0: return f(O{}, O{});
    case 1: return f(O{}, X{});
    case 2: return f(O{}, Y{});
    case 3: return f(O{}, XY{});
    case 4: return f(X{}, O{});
    case 5: return f(X{}, X{});
    case 6: return f(X{}, Y{});
    case 7: return f(X{}, XY{});
    case 8: return f(Y{}, O{});
    case 9: return f(Y{}, X{});
    case 10: return f(Y{}, Y{});
    case 11: return f(Y{}, XY{});
    case 12: return f(XY{}, O{});
    case 13: return f(XY{}, X{});
    case 14: return f(XY{}, Y{});
    default: return f(XY{}, XY{});
  }
}

// One or two references (the second averaged in), each in its own mode; f
// gets a function that returns the next predicted row (pair) in 16 bits.
template <bool kBi, class F>
[[gnu::always_inline]] inline void with_predicted_rows(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                                const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b, F f) {
  if constexpr (!kBi) {
    with_mode(half_a, [&](auto ma) __attribute__((always_inline)) {
      PredictedRows<decltype(ma)::value> a(ref_a, ref_a_stride);
      f([&] { return a.next(); });
    });
  } else {
    with_modes(half_a, half_b, [&](auto ma, auto mb) __attribute__((always_inline)) {
      PredictedRows<decltype(ma)::value> a(ref_a, ref_a_stride);
      PredictedRows<decltype(mb)::value> b(ref_b, ref_b_stride);
      f([&] { return average(a.raw(), b.raw()); });
    });
  }
}

// The same for 8-sample rows, two per call.
template <bool kBi, class F>
[[gnu::always_inline]] inline void with_predicted_pairs(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                                 const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b, int height, F f) {
  if constexpr (!kBi) {
    with_mode(half_a, [&](auto ma) __attribute__((always_inline)) {
      PredictedPairs<decltype(ma)::value> a(ref_a, ref_a_stride, height);
      f([&] { return a.next(); });
    });
  } else {
    with_modes(half_a, half_b, [&](auto ma, auto mb) __attribute__((always_inline)) {
      PredictedPairs<decltype(ma)::value> a(ref_a, ref_a_stride, height);
      PredictedPairs<decltype(mb)::value> b(ref_b, ref_b_stride, height);
      f([&] { return average(a.raw(), b.raw()); });
    });
  }
}

template <bool kBi>
void pred_error_any(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                    std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride,
                    int half_b, int width, int height, std::int16_t* out, std::ptrdiff_t out_stride) {
  // Two 16-sample rows per iteration: one row per iteration spent a third of
  // the instructions on the count, the pointers and copies of the carried
  // rows. (Two row pairs of 8 per iteration took more, not fewer.) The
  // encoder's heights (16 and 8 rows of 16; 16, 8 and 4 rows of 8) all fit;
  // any other takes the reference.
  if (width == 16 && height % 2 == 0) {
    with_predicted_rows<kBi>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, [&](auto next) __attribute__((always_inline)) {
      for (int y = 0; y < height; y += 2) {
        const __m256i e0 = _mm256_sub_epi16(wide16(cur), next());
        const __m256i e1 = _mm256_sub_epi16(wide16(cur + cur_stride), next());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), e0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + out_stride), e1);
        cur += 2 * cur_stride;
        out += 2 * out_stride;
      }
    });
  } else if (width == 8 && height % 2 == 0) {
    with_predicted_pairs<kBi>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, height, [&](auto next) __attribute__((always_inline)) {
      for (int y = 0; y < height; y += 2) {
        const __m256i e = _mm256_sub_epi16(wide_pair(cur + y * cur_stride, cur_stride), next());
        store16(out + y * out_stride, _mm256_castsi256_si128(e));
        store16(out + (y + 1) * out_stride, _mm256_extracti128_si256(e, 1));
      }
    });
  } else if (kBi) {
    scalar::pred_error_bi(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, width, height,
                          out, out_stride);
  } else {
    scalar::pred_error(cur, cur_stride, ref_a, ref_a_stride, half_a, width, height, out, out_stride);
  }
}

// Saturating adds keep the sign of any overflow, so the final clamp equals the scalar one.
template <bool kBi>
void reconstruct_any(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                     std::ptrdiff_t ref_b_stride, int half_b, const std::int16_t* residual,
                     std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                     std::ptrdiff_t dst_stride) {
  if (width == 16 && height % 2 == 0) {
    // Two rows per iteration, as pred_error_any, packed to bytes together.
    with_predicted_rows<kBi>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b,
                             [&](auto next) __attribute__((always_inline)) {
      for (int y = 0; y < height; y += 2) {
        __m256i v0 = next(), v1 = next();
        if (residual) {
          v0 = _mm256_adds_epi16(v0, load32(residual));
          v1 = _mm256_adds_epi16(v1, load32(residual + residual_stride));
          residual += 2 * residual_stride;
        }
        const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), _MM_SHUFFLE(3, 1, 2, 0));
        store16(dst, _mm256_castsi256_si128(p));
        store16(dst + dst_stride, _mm256_extracti128_si256(p, 1));
        dst += 2 * dst_stride;
      }
    });
  } else if (width == 16) {
    with_predicted_rows<kBi>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, [&](auto next) {
      for (int y = 0; y < height; ++y) {
        __m256i v = next();
        if (residual) v = _mm256_adds_epi16(v, load32(residual + y * residual_stride));
        store16(dst + y * dst_stride, _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
      }
    });
  } else if (width == 8 && height % 2 == 0) {
    with_predicted_pairs<kBi>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, height, [&](auto next) {
      for (int y = 0; y < height; y += 2) {
        __m256i v = next();
        if (residual) {
          const std::int16_t* r = residual + y * residual_stride;
          v = _mm256_adds_epi16(v, two_rows(r, r + residual_stride));
        }
        const __m128i p = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        store8(dst + y * dst_stride, p);
        store8(dst + (y + 1) * dst_stride, _mm_unpackhi_epi64(p, p));
      }
    });
  } else if (kBi) {
    scalar::reconstruct_bi(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride, width,
                           height, dst, dst_stride);
  } else {
    scalar::reconstruct(ref_a, ref_a_stride, half_a, residual, residual_stride, width, height, dst, dst_stride);
  }
}

}  // namespace

namespace {

// Per height and mode, each 8-row block's rows unrolled: the motion search
// calls this once per searched vector, and a counted loop spent a third of its
// instructions on the count and on register copies between iterations. (The
// two blocks of a 16-row call kept as a loop: unrolled too, the row addresses
// no longer fitted the registers.)
template <int kHeight>
void pred_stats_rows(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                     std::ptrdiff_t ref_stride, int half, PredStats out[]) {
  with_predicted_rows<false>(ref, ref_stride, half, nullptr, 0, 0, [&](auto next) {
#pragma GCC unroll 1
    for (int b = 0; b < kHeight / 8; ++b) {
      // 16-bit column sums of the prediction (8 x 255 fits) and 32-bit pair
      // sums of the squared errors.
      __m256i ps = _mm256_setzero_si256(), se = ps;
#pragma GCC unroll 8
      for (int y = 0; y < 8; ++y) {
        const __m256i p = next();
        ps = _mm256_add_epi16(ps, p);
        const __m256i d = _mm256_sub_epi16(wide16(cur), p);
        cur += cur_stride;
        se = _mm256_add_epi32(se, _mm256_madd_epi16(d, d));
      }
      // Lane 0 holds columns 0..7 (left block), lane 1 columns 8..15: two
      // horizontal adds leave [sum, sq, sum, sq] in each lane.
      const __m256i h = _mm256_hadd_epi32(_mm256_madd_epi16(ps, _mm256_set1_epi16(1)), se);
      const __m256i t = _mm256_hadd_epi32(h, h);
      static_assert(sizeof(PredStats) == 8, "PredStats is two int32 values");
      store16(out + 2 * b, _mm_unpacklo_epi64(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)));
    }
  });
}

}  // namespace

void pred_stats16(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                  std::ptrdiff_t ref_stride, int height, int half, PredStats out[]) {
  if (height == 16) return pred_stats_rows<16>(cur, cur_stride, ref, ref_stride, half, out);
  pred_stats_rows<8>(cur, cur_stride, ref, ref_stride, half, out);
}

void pred_error(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                std::ptrdiff_t ref_stride, int half, int width, int height, std::int16_t* out,
                std::ptrdiff_t out_stride) {
  pred_error_any<false>(cur, cur_stride, ref, ref_stride, half, nullptr, 0, 0, width, height, out, out_stride);
}

void pred_error_bi(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref_a,
                   std::ptrdiff_t ref_a_stride, int half_a, const std::uint8_t* ref_b,
                   std::ptrdiff_t ref_b_stride, int half_b, int width, int height, std::int16_t* out,
                   std::ptrdiff_t out_stride) {
  pred_error_any<true>(cur, cur_stride, ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, width, height, out,
                       out_stride);
}

void reconstruct(const std::uint8_t* ref, std::ptrdiff_t ref_stride, int half, const std::int16_t* residual,
                 std::ptrdiff_t residual_stride, int width, int height, std::uint8_t* dst,
                 std::ptrdiff_t dst_stride) {
  reconstruct_any<false>(ref, ref_stride, half, nullptr, 0, 0, residual, residual_stride, width, height, dst,
                         dst_stride);
}

void reconstruct_bi(const std::uint8_t* ref_a, std::ptrdiff_t ref_a_stride, int half_a,
                    const std::uint8_t* ref_b, std::ptrdiff_t ref_b_stride, int half_b,
                    const std::int16_t* residual, std::ptrdiff_t residual_stride, int width, int height,
                    std::uint8_t* dst, std::ptrdiff_t dst_stride) {
  reconstruct_any<true>(ref_a, ref_a_stride, half_a, ref_b, ref_b_stride, half_b, residual, residual_stride, width,
                        height, dst, dst_stride);
}

}  // namespace avx2

const VideoTable kAvx2Table = {
    avx2::fdct_u8,
    avx2::fdct_s16,
    avx2::idct_u8,
    avx2::idct_s16,
    avx2::quant_intra_ac,
    avx2::quant_inter_matrix,
    avx2::quant_inter_flat,
    avx2::dequant_intra,
    avx2::dequant_inter,
    sse2::activity_u8,
    avx2::activity_s16,
    sse2::block_stats_u8,
    sse2::block_stats_s16,
    avx2::mb_block_stats_u8,
    avx2::mb_block_stats_s16,
    avx2::sad16,
    avx2::sad16_x4,
    avx2::sad16_half,
    avx2::sad16_cross,
    avx2::sad16_cross_full,
    avx2::sad16_cross_full3,
    avx2::sad16_cross_hv,
    sse2::sad8x8,
    avx2::pred_stats16,
    avx2::pred_error,
    avx2::pred_error_bi,
    avx2::reconstruct,
    avx2::reconstruct_bi,
    sse2::copy_block_u8,
    sse2::fill_block_u8,
    sse2::zero_block_s16,
    avx2::scan_mask,
    avx2::fdct_s16_or_zero,
    "avx2",
};

}  // namespace vk::video_detail
