// AVX2 forms of sad16_cross_full3 and sad16_cross_hv (sad_step.cpp): two
// block rows per register ([y | y+1]), as sad_cross_avx2.cpp; the rows one
// above and one below a pair come from it and the pair before or after by a
// lane permute, so each reference row is read once per column it needs.
#include <immintrin.h>

#include "sad_avx2.h"
#include "video_internal.h"

namespace vk::video_detail {
namespace {

inline __m256i sad(__m256i c, __m256i p) { return _mm256_sad_epu8(c, p); }
inline __m256i add_sad(__m256i s, __m256i c, __m256i p) { return _mm256_add_epi64(s, _mm256_sad_epu8(c, p)); }

// All ones in the slots listed (the neighbours a kernel leaves out).
inline __m128i slots(bool s0, bool s1, bool s2, bool s3) {
  return _mm_setr_epi32(s0 ? -1 : 0, s1 ? -1 : 0, s2 ? -1 : 0, s3 ? -1 : 0);
}

// Rows [y | y+1] at column 0, and at columns -1 and 1 where the skipped
// neighbour needs them: with both sides read, column 0 comes from those.
template <int kSkip>
inline __m256i columns(const std::uint8_t* p, std::ptrdiff_t rs, __m256i& left, __m256i& right) {
  if constexpr (kSkip == 0) {
    right = pair(p + 1, rs);
    return pair(p, rs);
  } else if constexpr (kSkip == 1) {
    left = pair(p - 1, rs);
    return pair(p, rs);
  } else {
    left = pair(p - 1, rs);
    right = pair(p + 1, rs);
    return centre_of(left, right);
  }
}

// sad16_cross_full's pass without the sums (and reads) of neighbour kSkip.
template <int kHeight, int kSkip>
void cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r, std::ptrdiff_t rs,
                 std::uint32_t out[4]) {
  const std::ptrdiff_t rs2 = 2 * rs;
  const __m256i zero = _mm256_setzero_si256();
  __m256i left = zero, right = zero;
  __m256i m = columns<kSkip>(r, rs, left, right);
  __m256i c = pair(cur, cur_stride);
  __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
  if constexpr (kSkip != 0) s0 = sad(c, left);
  if constexpr (kSkip != 1) s1 = sad(c, right);
  // [y-1 | y]: above for this pair, below for the one before.
  if constexpr (kSkip != 2) s2 = sad(c, shifted(_mm256_broadcastsi128_si256(load(r - rs)), m));
  for (int y = 2; y < kHeight; y += 2) {
    r += rs2;
    cur += 2 * cur_stride;
    const __m256i next = columns<kSkip>(r, rs, left, right);
    const __m256i t = shifted(m, next);
    if constexpr (kSkip != 3) s3 = add_sad(s3, c, t);
    c = pair(cur, cur_stride);
    if constexpr (kSkip != 0) s0 = add_sad(s0, c, left);
    if constexpr (kSkip != 1) s1 = add_sad(s1, c, right);
    if constexpr (kSkip != 2) s2 = add_sad(s2, c, t);
    m = next;
  }
  // Row kHeight at column 0 alone.
  if constexpr (kSkip != 3) s3 = add_sad(s3, c, shifted(m, _mm256_castsi128_si256(load(r + rs2))));
  store_sums(s0, s1, s2, s3, out, slots(kSkip == 0, kSkip == 1, kSkip == 2, kSkip == 3));
}

template <int kHeight>
void cross_full3_any(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                     std::ptrdiff_t ref_stride, int skip, std::uint32_t out[4]) {
  switch (skip) {
    case 0: return cross_full3<kHeight, 0>(cur, cur_stride, ref, ref_stride, out);
    case 1: return cross_full3<kHeight, 1>(cur, cur_stride, ref, ref_stride, out);
    case 2: return cross_full3<kHeight, 2>(cur, cur_stride, ref, ref_stride, out);
    default: return cross_full3<kHeight, 3>(cur, cur_stride, ref, ref_stride, out);
  }
}

// kHalfX: the four-sample means over columns 0, 1 of rows (y-1, y) (above)
// and (y, y+1) (below): one sequence of means, each formed once; a pair's
// above is its below shifted by a row.
template <int kHeight>
void cross_hv_x(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r, std::ptrdiff_t rs,
                std::uint32_t out[4]) {
  const std::ptrdiff_t rs2 = 2 * rs;
  __m256i a = _mm256_broadcastsi128_si256(load(r - rs)), b = _mm256_broadcastsi128_si256(load(r - rs + 1));
  const __m256i ab_top = _mm256_avg_epu8(a, b), x_top = _mm256_xor_si256(a, b);
  a = pair(r, rs);
  b = pair(r + 1, rs);
  __m256i ab = _mm256_avg_epu8(a, b), x = _mm256_xor_si256(a, b);
  // Both lanes the mean over rows (-1, 0).
  __m256i before =
      mean4(ab_top, _mm256_permute2x128_si256(ab, ab, 0x00), x_top, _mm256_permute2x128_si256(x, x, 0x00));
  const __m256i zero = _mm256_setzero_si256();
  __m256i s_above = zero, s_below = zero;
  for (int y = 0; y < kHeight; y += 2, r += rs2, cur += 2 * cur_stride) {
    const bool last = y + 2 == kHeight;
    const __m256i c = pair(cur, cur_stride), an = next_pair(r + rs2, rs, last), bn = next_pair(r + rs2 + 1, rs, last);
    const __m256i ab_after = _mm256_avg_epu8(an, bn), x_after = _mm256_xor_si256(an, bn);
    // [rows (y, y+1) | rows (y+1, y+2)].
    const __m256i hv = mean4(ab, shifted(ab, ab_after), x, shifted(x, x_after));
    s_above = add_sad(s_above, c, shifted(before, hv));
    s_below = add_sad(s_below, c, hv);
    before = hv;
    ab = ab_after;
    x = x_after;
  }
  store_sums(zero, zero, s_above, s_below, out, slots(true, true, false, false));
}

// kHalfY: the four-sample means over rows (y, y+1) of columns (-1, 0) (left)
// and (0, 1) (right).
template <int kHeight>
void cross_hv_y(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r, std::ptrdiff_t rs,
                std::uint32_t out[4]) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i s_left = zero, s_right = zero;
  half_y_sweep<kHeight>(cur, cur_stride, r, rs, [&](__m256i c, __m256i left, __m256i right, __m256i, __m256i) {
    s_left = add_sad(s_left, c, left);
    s_right = add_sad(s_right, c, right);
  });
  store_sums(s_left, s_right, zero, zero, out, slots(false, false, true, true));
}

}  // namespace

// Loops of fixed length per height, as sad16_cross_full.
void avx2::sad16_cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                             std::ptrdiff_t ref_stride, int height, int skip, std::uint32_t out[4]) {
  if (skip < 0 || skip > 3) return avx2::sad16_cross_full(cur, cur_stride, ref, ref_stride, height, out);
  if (height == 16) return cross_full3_any<16>(cur, cur_stride, ref, ref_stride, skip, out);
  cross_full3_any<8>(cur, cur_stride, ref, ref_stride, skip, out);
}

void avx2::sad16_cross_hv(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                          std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  if (half == kHalfX) {
    if (height == 16) return cross_hv_x<16>(cur, cur_stride, ref, ref_stride, out);
    return cross_hv_x<8>(cur, cur_stride, ref, ref_stride, out);
  }
  if (half == kHalfY) {
    if (height == 16) return cross_hv_y<16>(cur, cur_stride, ref, ref_stride, out);
    return cross_hv_y<8>(cur, cur_stride, ref, ref_stride, out);
  }
  scalar::sad16_cross_hv(cur, cur_stride, ref, ref_stride, height, half, out);
}

}  // namespace vk::video_detail
