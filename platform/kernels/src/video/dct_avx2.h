// AVX2 building blocks of the 8x8 transforms (video_avx2.cpp and the
// zero-block forward transform in fdct_zero_avx2.cpp). Internal linkage, as
// video_simd.h; include only from files compiled for AVX2.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "video_simd.h"

namespace vk::video_detail {
namespace avx2 {
namespace {

inline __m256i two_rows(const void* r0, const void* r1) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(r0)), load16(r1), 1);
}

// The transforms without transposes: the first pass runs along rows, one row
// per 128-bit lane, with madd and horizontal adds; the second runs down the
// columns with madd on interleaved row pairs. The integer sums and the two
// rounding points are the reference's, so the results are identical.
struct DctConstants {
  // Forward rows: outputs (2j, 2j+1) from [s0 s1 s2 s3 -d3 -d2 -d1 -d0],
  // s = in[x] + in[7-x], d = in[x] - in[7-x]; odd rows are odd about the
  // middle, so basis[u][4..7] against the negated, reversed d is the odd sum.
  alignas(32) std::int16_t fwd_rows[4][16];
  // Inverse rows: for x = 0..3, against [c0 c2 c4 c6 c1 c3 c5 c7], the even
  // coefficients' basis entries then the odd ones' (the even and odd halves).
  alignas(32) std::int16_t inv_rows[4][16];
  // Columns: word pairs for madd. Forward, folded: output v, rows (0, 1)
  // and (2, 3) of the row sums (even v) or differences (odd v). Forward, whole:
  // output v, rows (0, 1), (2, 3), (5, 4), (7, 6) as the rows arrive.
  // Inverse: output y, rows (0,2), (4,6) (even half) and (1,3), (5,7) (odd).
  std::int32_t fwd_cols_folded[8][2];
  std::int32_t fwd_cols[8][4];
  std::int32_t inv_cols[4][4];
};

constexpr DctConstants make_dct_constants() {
  DctConstants k{};
  for (int j = 0; j < 4; ++j)
    for (int lane = 0; lane < 2; ++lane)
      for (int i = 0; i < 4; ++i) {
        k.fwd_rows[j][8 * lane + i] = kBasis15[2 * j][i];
        k.fwd_rows[j][8 * lane + 4 + i] = kBasis15[2 * j + 1][4 + i];
        k.inv_rows[j][8 * lane + i] = kBasis15[2 * i][j];
        k.inv_rows[j][8 * lane + 4 + i] = kBasis15[2 * i + 1][j];
      }
  constexpr int kArrival[4][2] = {{0, 1}, {2, 3}, {5, 4}, {7, 6}};
  for (int v = 0; v < 8; ++v) {
    for (int r = 0; r < 2; ++r) k.fwd_cols_folded[v][r] = pair(kBasis14[v][2 * r], kBasis14[v][2 * r + 1]);
    for (int r = 0; r < 4; ++r)
      k.fwd_cols[v][r] = pair(kBasis14[v][kArrival[r][0]], kBasis14[v][kArrival[r][1]]);
  }
  constexpr int kInvPairs[4][2] = {{0, 2}, {4, 6}, {1, 3}, {5, 7}};
  for (int y = 0; y < 4; ++y)
    for (int r = 0; r < 4; ++r)
      k.inv_cols[y][r] = pair(kBasis14[kInvPairs[r][0]][y], kBasis14[kInvPairs[r][1]][y]);
  return k;
}
inline constexpr DctConstants kDct = make_dct_constants();

// The inverse of kBasis15[0][0] modulo 2^32 (Newton's iteration doubles the
// bits that are right each time).
constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
  std::uint32_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2u - a * x;
  return x;
}
inline constexpr std::uint32_t kInverseDcBasis = inverse_mod_2_32(kBasis15[0][0]);
static_assert(kInverseDcBasis * static_cast<std::uint32_t>(kBasis15[0][0]) == 1u);

inline __m256i load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline __m256i lane_bytes(std::int8_t b0, std::int8_t b1, std::int8_t b2, std::int8_t b3, std::int8_t b4,
                          std::int8_t b5, std::int8_t b6, std::int8_t b7, std::int8_t b8, std::int8_t b9,
                          std::int8_t b10, std::int8_t b11, std::int8_t b12, std::int8_t b13, std::int8_t b14,
                          std::int8_t b15) {
  return _mm256_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b0, b1, b2, b3, b4,
                          b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}

template <int kShift>
inline __m256i round_shift(__m256i v) {
  return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(1 << (kShift - 1))), kShift);
}

// Rows [a | b] of 16-bit values -> the 16-bit interleaved pairs (a[x], b[x]),
// columns 0..3 in lane 0 and 4..7 in lane 1, as the column passes take them.
inline __m256i pair_rows(__m256i rows) {
  const __m256i m = lane_bytes(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  return _mm256_shuffle_epi8(_mm256_permute4x64_epi64(rows, _MM_SHUFFLE(3, 1, 2, 0)), m);
}

// Forward first pass of two rows [a | b]: 16-bit results, saturated. kDcOffset
// is added to output 0's sum: the u8 form leaves out the level shift, which
// changes only that sum (the other even basis rows sum to zero over x < 4, and
// the differences do not see it).
// Output 0's sums before the rounding (11585 x the row's sum in dword 0 of each
// lane) are added to *dc_terms when it is given.
template <int kShift, int kDcOffset>
inline __m256i fdct_row_pass(__m256i x, __m256i* dc_terms = nullptr) {
  const __m256i rev = _mm256_shuffle_epi8(x, lane_bytes(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1));
  const __m256i z = _mm256_add_epi16(x, _mm256_sign_epi16(rev, _mm256_setr_epi16(1, 1, 1, 1, -1, -1, -1, -1, 1, 1, 1,
                                                                                  1, -1, -1, -1, -1)));
  const __m256i m0 = _mm256_madd_epi16(z, load32(kDct.fwd_rows[0]));
  const __m256i m1 = _mm256_madd_epi16(z, load32(kDct.fwd_rows[1]));
  const __m256i m2 = _mm256_madd_epi16(z, load32(kDct.fwd_rows[2]));
  const __m256i m3 = _mm256_madd_epi16(z, load32(kDct.fwd_rows[3]));
  constexpr int kRound = 1 << (kShift - 1);
  const __m256i round_lo = _mm256_setr_epi32(kRound + kDcOffset, kRound, kRound, kRound, kRound + kDcOffset, kRound,
                                             kRound, kRound);
  const __m256i even = _mm256_hadd_epi32(m0, m1);
  if (dc_terms) *dc_terms = _mm256_add_epi32(*dc_terms, even);
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(even, round_lo), kShift);
  return _mm256_packs_epi32(lo, round_shift<kShift>(_mm256_hadd_epi32(m2, m3)));
}

// Forward second pass, one output row pair (v, v + 1) from its two 32-bit
// sums (columns 0..3 in lane 0, 4..7 in lane 1); the DC is replaced. The
// coefficients in order, as stored.
template <int kShift>
inline __m256i fdct_pair_coefs(int v, __m256i s0, __m256i s1, std::int32_t dc) {
  s0 = round_shift<kShift>(s0);
  s1 = round_shift<kShift>(s1);
  if (v == 0) s0 = _mm256_blend_epi32(s0, _mm256_set1_epi32(dc), 1);
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(s0, s1), _MM_SHUFFLE(3, 1, 2, 0));
}

template <int kShift>
inline void fdct_store_pair(int v, __m256i s0, __m256i s1, std::int32_t dc, std::int16_t out[64]) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * v), fdct_pair_coefs<kShift>(v, s0, s1, dc));
}

// The second pass with all eight rows in every sum (when the folded sums
// below would leave 16 bits).
template <int kShift>
[[gnu::noinline]] void fdct_col_pass_whole(const __m256i rows[4], std::int32_t dc, std::int16_t out[64]) {
  __m256i p[4];
  for (int r = 0; r < 4; ++r) p[r] = pair_rows(rows[r]);
  for (int v = 0; v < 8; v += 2) {
    __m256i s[2];
    for (int h = 0; h < 2; ++h) {
      const std::int32_t* c = kDct.fwd_cols[v + h];
      const __m256i a = _mm256_add_epi32(_mm256_madd_epi16(p[0], _mm256_set1_epi32(c[0])),
                                         _mm256_madd_epi16(p[1], _mm256_set1_epi32(c[1])));
      const __m256i b = _mm256_add_epi32(_mm256_madd_epi16(p[2], _mm256_set1_epi32(c[2])),
                                         _mm256_madd_epi16(p[3], _mm256_set1_epi32(c[3])));
      s[h] = _mm256_add_epi32(a, b);
    }
    fdct_store_pair<kShift>(v, s[0], s[1], dc, out);
  }
}

// Whether the folded sums and differences of the first pass's rows hold in 16
// bits (every value within -16384..16383).
inline bool fdct_rows_fold(const __m256i r[4]) {
  const __m256i bias = _mm256_set1_epi16(0x4000);
  const __m256i fit = _mm256_or_si256(_mm256_or_si256(_mm256_add_epi16(r[0], bias), _mm256_add_epi16(r[1], bias)),
                                      _mm256_or_si256(_mm256_add_epi16(r[2], bias), _mm256_add_epi16(r[3], bias)));
  return _mm256_testz_si256(fit, _mm256_set1_epi16(-32768));
}

// The folded second pass of rows that fold: coefficient rows (0, 1), (2, 3),
// (4, 5), (6, 7) in coefs.
template <int kShift>
inline void fdct_col_folded(const __m256i r[4], std::int32_t dc, __m256i coefs[4]) {
  // [s0|s1], [s2|s3] and [d0|d1], [d2|d3] as interleaved row pairs.
  const __m256i p[2][2] = {{pair_rows(_mm256_add_epi16(r[0], r[3])), pair_rows(_mm256_add_epi16(r[1], r[2]))},
                           {pair_rows(_mm256_sub_epi16(r[0], r[3])), pair_rows(_mm256_sub_epi16(r[1], r[2]))}};
  for (int v = 0; v < 8; v += 2) {
    __m256i s[2];
    for (int h = 0; h < 2; ++h) {
      const std::int32_t* c = kDct.fwd_cols_folded[v + h];
      s[h] = _mm256_add_epi32(_mm256_madd_epi16(p[h][0], _mm256_set1_epi32(c[0])),
                              _mm256_madd_epi16(p[h][1], _mm256_set1_epi32(c[1])));
    }
    coefs[v / 2] = fdct_pair_coefs<kShift>(v, s[0], s[1], dc);
  }
}

// Forward second pass over the first pass's rows as they arrive: [0|1], [2|3],
// [5|4], [7|6]. The column basis is even (even v) or odd (odd v) about its
// middle, so even outputs take the sums row(y) + row(7-y) and odd ones the
// differences, y < 4: half the products of the whole sums, the same integer
// results. The sums and differences are formed in 16 bits, which holds them
// whenever every first-pass value lies within -16384..16383 (prediction errors
// nearly always; a block that leaves it takes the whole sums).
// kRebaseDc: every column basis but v = 0 sums to zero, and output (0, 0) is
// replaced, so column 0 (the rows' DC terms) may drop a common value: row 0's,
// which keeps the rows of a bright or dark source block near zero (u8 blocks
// left the 16 bits in a quarter of the encoder's calls without it).
template <int kShift, bool kRebaseDc>
inline void fdct_col_pass(const __m256i rows[4], std::int32_t dc, std::int16_t out[64]) {
  __m256i r[4] = {rows[0], rows[1], rows[2], rows[3]};
  if constexpr (kRebaseDc) {
    const __m256i base = _mm256_and_si256(_mm256_broadcastw_epi16(_mm256_castsi256_si128(rows[0])),
                                          _mm256_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0));
    for (auto& x : r) x = _mm256_sub_epi16(x, base);
  }
  if (!fdct_rows_fold(r)) [[unlikely]] {
    // A copy: the rows' address going out would keep them in memory on the
    // common path too.
    const __m256i whole[4] = {rows[0], rows[1], rows[2], rows[3]};
    return fdct_col_pass_whole<kShift>(whole, dc, out);
  }
  __m256i coefs[4];
  fdct_col_folded<kShift>(r, dc, coefs);
  for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), coefs[k]);
}

// The block's sum from the first pass's output-0 sums (fdct_row_pass's
// dc_terms, without the level shift): 11585 x sum, exact in 32 bits (|sum| <=
// 64 x 256), and 11585 is odd, so its inverse modulo 2^32 recovers the sum.
inline std::int32_t block_sum(__m256i dc_terms) {
  const __m128i d = _mm_add_epi32(_mm256_castsi256_si128(dc_terms), _mm256_extracti128_si256(dc_terms, 1));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(d)) * kInverseDcBasis);
}

}  // namespace
}  // namespace avx2
}  // namespace vk::video_detail
