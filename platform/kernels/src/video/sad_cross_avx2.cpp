// AVX2 SAD at the four half-sample neighbours of a search position: two block
// rows per register ([y | y+1]); the rows one above and one below come from
// this pair and the previous or next one by a lane permute, so each reference
// row is read once per column it needs. The same predictions as the SSE2
// variant in sad_cross.cpp. sad16_cross_full likewise for the four
// full-sample neighbours.
#include <immintrin.h>

#include "sad_avx2.h"
#include "video_internal.h"

namespace vk::video_detail {
namespace {

template <int kHalf, int kHeight>
void cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r, std::ptrdiff_t rs,
           std::uint32_t out[4]) {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
  const auto add = [](__m256i& s, __m256i c, __m256i p) { s = _mm256_add_epi64(s, _mm256_sad_epu8(c, p)); };
  const std::ptrdiff_t rs2 = 2 * rs;
  if constexpr (kHalf == 0) {
    // Row -1 sits in the upper lane of the pair "before" the first.
    __m256i before = _mm256_broadcastsi128_si256(load(r - rs)), m = pair(r, rs);
    for (int y = 0; y < kHeight; y += 2, r += rs2, cur += 2 * cur_stride) {
      const __m256i c = pair(cur, cur_stride), after = next_pair(r + rs2, rs, y + 2 == kHeight);
      add(s0, c, _mm256_avg_epu8(pair(r - 1, rs), m));
      add(s1, c, _mm256_avg_epu8(m, pair(r + 1, rs)));
      add(s2, c, _mm256_avg_epu8(shifted(before, m), m));
      add(s3, c, _mm256_avg_epu8(m, shifted(m, after)));
      before = m;
      m = after;
    }
  } else if constexpr (kHalf == kHalfX) {
    // Columns 0 and 1: their pair means and xors give the four-sample means
    // over rows (y-1, y) and (y, y+1).
    __m256i a = _mm256_broadcastsi128_si256(load(r - rs)), b = _mm256_broadcastsi128_si256(load(r - rs + 1));
    __m256i ab_before = _mm256_avg_epu8(a, b), x_before = _mm256_xor_si256(a, b);
    a = pair(r, rs);
    b = pair(r + 1, rs);
    __m256i ab = _mm256_avg_epu8(a, b), x = _mm256_xor_si256(a, b);
    for (int y = 0; y < kHeight; y += 2, r += rs2, cur += 2 * cur_stride) {
      const bool last = y + 2 == kHeight;
      const __m256i c = pair(cur, cur_stride), an = next_pair(r + rs2, rs, last), bn = next_pair(r + rs2 + 1, rs, last);
      const __m256i ab_after = _mm256_avg_epu8(an, bn), x_after = _mm256_xor_si256(an, bn);
      add(s0, c, a);
      add(s1, c, b);
      add(s2, c, mean4(shifted(ab_before, ab), ab, shifted(x_before, x), x));
      add(s3, c, mean4(ab, shifted(ab, ab_after), x, shifted(x, x_after)));
      ab_before = ab;
      x_before = x;
      ab = ab_after;
      x = x_after;
      a = an;
      b = bn;
    }
  } else if constexpr (kHalf == kHalfY) {
    // Columns -1, 0 and 1 over rows (y, y+1).
    half_y_sweep<kHeight>(cur, cur_stride, r, rs, [&](__m256i c, __m256i left, __m256i right, __m256i m, __m256i mb) {
      add(s0, c, left);
      add(s1, c, right);
      add(s2, c, m);
      add(s3, c, mb);
    });
  } else {
    // Columns 0 and 1 over rows (y, y+1).
    __m256i a = pair(r, rs), b = pair(r + 1, rs);
    for (int y = 0; y < kHeight; y += 2, r += rs2, cur += 2 * cur_stride) {
      const bool last = y + 2 == kHeight;
      const __m256i c = pair(cur, cur_stride), an = next_pair(r + rs2, rs, last), bn = next_pair(r + rs2 + 1, rs, last);
      const __m256i ab = shifted(a, an), bb = shifted(b, bn);
      add(s0, c, _mm256_avg_epu8(a, ab));
      add(s1, c, _mm256_avg_epu8(b, bb));
      add(s2, c, _mm256_avg_epu8(a, b));
      add(s3, c, _mm256_avg_epu8(ab, bb));
      a = an;
      b = bn;
    }
  }
  store_sums(s0, s1, s2, s3, out);
}

// Two block rows per register, as above. Each pair of reference rows is read at
// columns -1 and 1 only; column 0 comes from those two, and the rows one above
// and one below a pair from its column 0 and that of the pair before or after.
template <int kHeight>
void cross_full(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r, std::ptrdiff_t rs,
                std::uint32_t out[4]) {
  const auto sad = [](__m256i c, __m256i p) { return _mm256_sad_epu8(c, p); };
  const std::ptrdiff_t rs2 = 2 * rs;
  __m256i left = pair(r - 1, rs), right = pair(r + 1, rs), m = centre_of(left, right);
  __m256i c = pair(cur, cur_stride);
  // [y-1 | y]: above for this pair, below for the one before.
  __m256i t = shifted(_mm256_broadcastsi128_si256(load(r - rs)), m);
  __m256i s0 = sad(c, left), s1 = sad(c, right), s2 = sad(c, t), s3 = _mm256_setzero_si256();
  for (int y = 2; y < kHeight; y += 2) {
    r += rs2;
    cur += 2 * cur_stride;
    left = pair(r - 1, rs);
    right = pair(r + 1, rs);
    const __m256i next = centre_of(left, right);
    t = shifted(m, next);
    s3 = _mm256_add_epi64(s3, sad(c, t));
    c = pair(cur, cur_stride);
    s0 = _mm256_add_epi64(s0, sad(c, left));
    s1 = _mm256_add_epi64(s1, sad(c, right));
    s2 = _mm256_add_epi64(s2, sad(c, t));
    m = next;
  }
  // Row kHeight at column 0 alone.
  s3 = _mm256_add_epi64(s3, sad(c, shifted(m, _mm256_castsi128_si256(load(r + rs2)))));
  store_sums(s0, s1, s2, s3, out);
}

template <int kHeight>
void cross_any(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref, std::ptrdiff_t ref_stride,
               int half, std::uint32_t out[4]) {
  switch (half & 3) {
    case 0: return cross<0, kHeight>(cur, cur_stride, ref, ref_stride, out);
    case kHalfX: return cross<kHalfX, kHeight>(cur, cur_stride, ref, ref_stride, out);
    case kHalfY: return cross<kHalfY, kHeight>(cur, cur_stride, ref, ref_stride, out);
    default: return cross<kHalfX | kHalfY, kHeight>(cur, cur_stride, ref, ref_stride, out);
  }
}

}  // namespace

// Loops of fixed length per height: the encoder mixes both heights, and the
// unrolled form has no loop exit to mispredict.
void avx2::sad16_cross_full(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                            std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  if (height == 16) return cross_full<16>(cur, cur_stride, ref, ref_stride, out);
  cross_full<8>(cur, cur_stride, ref, ref_stride, out);
}

void avx2::sad16_cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                       std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  if (height == 16) return cross_any<16>(cur, cur_stride, ref, ref_stride, half, out);
  cross_any<8>(cur, cur_stride, ref, ref_stride, half, out);
}

}  // namespace vk::video_detail
