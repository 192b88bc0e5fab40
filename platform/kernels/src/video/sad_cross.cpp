// SAD at the four half-sample neighbours of a search position: the scalar
// reference (four sad16_half calls, which defines the kernel) and the SSE2
// variant, which reads each reference row once per column it needs and forms
// the four predictions from the same loads. The same for the four full-sample
// neighbours (sad16_cross_full, four sad16 calls): the rows above and below
// are the centre column of the neighbouring rows, read once.
#include <emmintrin.h>

#include "video_internal.h"

namespace vk::video_detail {

void scalar::sad16_cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                         std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  static constexpr int kDx[4] = {-1, 1, 0, 0};
  static constexpr int kDy[4] = {0, 0, -1, 1};
  for (int k = 0; k < 4; ++k) {
    // The neighbour in half samples from ref's full-sample position.
    const int x = (half & 1) + kDx[k], y = (half >> 1) + kDy[k];
    const std::uint8_t* p = ref + (y >> 1) * ref_stride + (x >> 1);
    out[k] = sad16_half(cur, cur_stride, p, ref_stride, height, (x & 1) | ((y & 1) << 1));
  }
}

void scalar::sad16_cross_full(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                              std::ptrdiff_t ref_stride, int height, std::uint32_t out[4]) {
  const std::ptrdiff_t at[4] = {-1, 1, -ref_stride, ref_stride};
  for (int k = 0; k < 4; ++k) out[k] = sad16(cur, cur_stride, ref + at[k], ref_stride, height);
}

namespace {

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// (a + b + c + d + 2) >> 2 from the pair means ab, cd and the pair xors a ^ b,
// c ^ d: the mean of the means rounds up once too often when both it and a
// pair sum were odd.
inline __m128i mean4(__m128i ab, __m128i cd, __m128i xab, __m128i xcd) {
  const __m128i odd =
      _mm_and_si128(_mm_or_si128(xab, xcd), _mm_and_si128(_mm_xor_si128(ab, cd), _mm_set1_epi8(1)));
  return _mm_sub_epi8(_mm_avg_epu8(ab, cd), odd);
}

// P(r, c) below is the 16 samples of reference row r from column c; row y of
// the block is compared with left, right, above and below:
//   full centre: avg(P(y,-1), P(y,0)), avg(P(y,0), P(y,1)), avg(P(y-1,0), P(y,0)), avg(P(y,0), P(y+1,0))
//   kHalfX:      P(y,0), P(y,1), the four-sample means over rows y-1, y and y, y+1 (columns 0, 1)
//   kHalfY:      four-sample means over rows y, y+1 (columns -1, 0 and 0, 1), P(y,0), P(y+1,0)
//   both:        avg(P(y,0), P(y+1,0)), avg(P(y,1), P(y+1,1)), avg(P(y,0), P(y,1)), avg(P(y+1,0), P(y+1,1))
template <int kHalf>
void cross_rows(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r, std::ptrdiff_t rs,
           int height, std::uint32_t out[4]) {
  __m128i s[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  const auto add = [&](int k, __m128i c, __m128i p) { s[k] = _mm_add_epi64(s[k], _mm_sad_epu8(c, p)); };
  if constexpr (kHalf == 0) {
    __m128i above = load(r - rs), m = load(r);
    for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
      const __m128i c = load(cur), below = load(r + rs);
      add(0, c, _mm_avg_epu8(load(r - 1), m));
      add(1, c, _mm_avg_epu8(m, load(r + 1)));
      add(2, c, _mm_avg_epu8(above, m));
      add(3, c, _mm_avg_epu8(m, below));
      above = m;
      m = below;
    }
  } else if constexpr (kHalf == kHalfX) {
    __m128i a = load(r - rs), b = load(r - rs + 1);
    __m128i ab_above = _mm_avg_epu8(a, b), x_above = _mm_xor_si128(a, b);
    a = load(r);
    b = load(r + 1);
    __m128i ab = _mm_avg_epu8(a, b), x = _mm_xor_si128(a, b);
    for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
      const __m128i c = load(cur), an = load(r + rs), bn = load(r + rs + 1);
      const __m128i ab_below = _mm_avg_epu8(an, bn), x_below = _mm_xor_si128(an, bn);
      add(0, c, a);
      add(1, c, b);
      add(2, c, mean4(ab_above, ab, x_above, x));
      add(3, c, mean4(ab, ab_below, x, x_below));
      ab_above = ab;
      x_above = x;
      ab = ab_below;
      x = x_below;
      a = an;
      b = bn;
    }
  } else if constexpr (kHalf == kHalfY) {
    __m128i l = load(r - 1), m = load(r), n = load(r + 1);
    for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
      const __m128i c = load(cur), lb = load(r + rs - 1), mb = load(r + rs), nb = load(r + rs + 1);
      const __m128i vl = _mm_avg_epu8(l, lb), vm = _mm_avg_epu8(m, mb), vn = _mm_avg_epu8(n, nb);
      const __m128i xl = _mm_xor_si128(l, lb), xm = _mm_xor_si128(m, mb), xn = _mm_xor_si128(n, nb);
      add(0, c, mean4(vl, vm, xl, xm));
      add(1, c, mean4(vm, vn, xm, xn));
      add(2, c, m);
      add(3, c, mb);
      l = lb;
      m = mb;
      n = nb;
    }
  } else {
    __m128i a = load(r), b = load(r + 1);
    for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
      const __m128i c = load(cur), an = load(r + rs), bn = load(r + rs + 1);
      add(0, c, _mm_avg_epu8(a, an));
      add(1, c, _mm_avg_epu8(b, bn));
      add(2, c, _mm_avg_epu8(a, b));
      add(3, c, _mm_avg_epu8(an, bn));
      a = an;
      b = bn;
    }
  }
  for (int k = 0; k < 4; ++k)
    out[k] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s[k]) + _mm_cvtsi128_si32(_mm_srli_si128(s[k], 8)));
}

}  // namespace

void sse2::sad16_cross_full(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r,
                            std::ptrdiff_t rs, int height, std::uint32_t out[4]) {
  __m128i s[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  __m128i above = load(r - rs), m = load(r);
  for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
    const __m128i c = load(cur), below = load(r + rs);
    s[0] = _mm_add_epi64(s[0], _mm_sad_epu8(c, load(r - 1)));
    s[1] = _mm_add_epi64(s[1], _mm_sad_epu8(c, load(r + 1)));
    s[2] = _mm_add_epi64(s[2], _mm_sad_epu8(c, above));
    s[3] = _mm_add_epi64(s[3], _mm_sad_epu8(c, below));
    above = m;
    m = below;
  }
  for (int k = 0; k < 4; ++k)
    out[k] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s[k]) + _mm_cvtsi128_si32(_mm_srli_si128(s[k], 8)));
}

void sse2::sad16_cross(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                       std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  switch (half & 3) {
    case 0: return cross_rows<0>(cur, cur_stride, ref, ref_stride, height, out);
    case kHalfX: return cross_rows<kHalfX>(cur, cur_stride, ref, ref_stride, height, out);
    case kHalfY: return cross_rows<kHalfY>(cur, cur_stride, ref, ref_stride, height, out);
    default: return cross_rows<kHalfX | kHalfY>(cur, cur_stride, ref, ref_stride, height, out);
  }
}

}  // namespace vk::video_detail
