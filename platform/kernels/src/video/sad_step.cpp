// SADs for the later passes of a search, which know some neighbours are
// measured already: sad16_cross_full3 leaves out the full-sample neighbour a
// step came from, sad16_cross_hv measures only the two four-sample neighbours
// of a half-sample position. Scalar references (defined by sad16 and
// sad16_half) and SSE2 variants, which read each reference row once per
// column they need, as sad16_cross_full and sad16_cross do.
#include <emmintrin.h>

#include <climits>

#include "video_internal.h"
#include "video_simd.h"

namespace vk::video_detail {

void scalar::sad16_cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                               std::ptrdiff_t ref_stride, int height, int skip, std::uint32_t out[4]) {
  const std::ptrdiff_t at[4] = {-1, 1, -ref_stride, ref_stride};
  for (int k = 0; k < 4; ++k) out[k] = k == skip ? UINT32_MAX : sad16(cur, cur_stride, ref + at[k], ref_stride, height);
}

void scalar::sad16_cross_hv(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                            std::ptrdiff_t ref_stride, int height, int half, std::uint32_t out[4]) {
  static constexpr int kDx[4] = {-1, 1, 0, 0};
  static constexpr int kDy[4] = {0, 0, -1, 1};
  for (int k = 0; k < 4; ++k) {
    // The neighbour in half samples from ref's full-sample position.
    const int x = (half & 1) + kDx[k], y = ((half >> 1) & 1) + kDy[k];
    const std::uint8_t* p = ref + (y >> 1) * ref_stride + (x >> 1);
    out[k] = (x & y & 1) ? sad16_half(cur, cur_stride, p, ref_stride, height, kHalfX | kHalfY) : UINT32_MAX;
  }
}

namespace {

template <int kSkip>
void cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r, std::ptrdiff_t rs,
                 int height, std::uint32_t out[4]) {
  __m128i s[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  __m128i above = load16(r - rs), m = load16(r);
  for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
    const __m128i c = load16(cur), below = load16(r + rs);
    if (kSkip != 0) s[0] = _mm_add_epi64(s[0], _mm_sad_epu8(c, load16(r - 1)));
    if (kSkip != 1) s[1] = _mm_add_epi64(s[1], _mm_sad_epu8(c, load16(r + 1)));
    if (kSkip != 2) s[2] = _mm_add_epi64(s[2], _mm_sad_epu8(c, above));
    if (kSkip != 3) s[3] = _mm_add_epi64(s[3], _mm_sad_epu8(c, below));
    above = m;
    m = below;
  }
  for (int k = 0; k < 4; ++k) out[k] = k == kSkip ? UINT32_MAX : hsum_sad(s[k]);
}

}  // namespace

void sse2::sad16_cross_full3(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* ref,
                             std::ptrdiff_t ref_stride, int height, int skip, std::uint32_t out[4]) {
  switch (skip) {
    case 0: return cross_full3<0>(cur, cur_stride, ref, ref_stride, height, out);
    case 1: return cross_full3<1>(cur, cur_stride, ref, ref_stride, height, out);
    case 2: return cross_full3<2>(cur, cur_stride, ref, ref_stride, height, out);
    case 3: return cross_full3<3>(cur, cur_stride, ref, ref_stride, height, out);
    default: return sse2::sad16_cross_full(cur, cur_stride, ref, ref_stride, height, out);
  }
}

// kHalfX: the four-sample means over columns 0, 1 of rows (y-1, y) (above)
// and (y, y+1) (below), the same sequence of means one row apart, each formed
// once. kHalfY: those over rows y, y+1 of columns (-1, 0) (left) and (0, 1)
// (right).
void sse2::sad16_cross_hv(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r,
                          std::ptrdiff_t rs, int height, int half, std::uint32_t out[4]) {
  __m128i s0 = _mm_setzero_si128(), s1 = s0;
  if (half == kHalfX) {
    __m128i a = load16(r - rs), b = load16(r - rs + 1);
    __m128i ab = _mm_avg_epu8(a, b), x = _mm_xor_si128(a, b);
    a = load16(r);
    b = load16(r + 1);
    __m128i abn = _mm_avg_epu8(a, b), xn = _mm_xor_si128(a, b);
    __m128i hv = avg4_pairs(ab, x, abn, xn);  // rows (-1, 0)
    for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
      const __m128i c = load16(cur);
      a = load16(r + rs);
      b = load16(r + rs + 1);
      ab = abn, x = xn;
      abn = _mm_avg_epu8(a, b), xn = _mm_xor_si128(a, b);
      const __m128i next = avg4_pairs(ab, x, abn, xn);  // rows (y, y+1)
      s0 = _mm_add_epi64(s0, _mm_sad_epu8(c, hv));
      s1 = _mm_add_epi64(s1, _mm_sad_epu8(c, next));
      hv = next;
    }
    out[0] = out[1] = UINT32_MAX;
    out[2] = hsum_sad(s0);
    out[3] = hsum_sad(s1);
  } else if (half == kHalfY) {
    __m128i l = load16(r - 1), m = load16(r), n = load16(r + 1);
    for (int y = 0; y < height; ++y, r += rs, cur += cur_stride) {
      const __m128i c = load16(cur), lb = load16(r + rs - 1), mb = load16(r + rs), nb = load16(r + rs + 1);
      const __m128i vl = _mm_avg_epu8(l, lb), vm = _mm_avg_epu8(m, mb), vn = _mm_avg_epu8(n, nb);
      const __m128i xl = _mm_xor_si128(l, lb), xm = _mm_xor_si128(m, mb), xn = _mm_xor_si128(n, nb);
      s0 = _mm_add_epi64(s0, _mm_sad_epu8(c, avg4_pairs(vl, xl, vm, xm)));
      s1 = _mm_add_epi64(s1, _mm_sad_epu8(c, avg4_pairs(vm, xm, vn, xn)));
      l = lb;
      m = mb;
      n = nb;
    }
    out[0] = hsum_sad(s0);
    out[1] = hsum_sad(s1);
    out[2] = out[3] = UINT32_MAX;
  } else {
    scalar::sad16_cross_hv(cur, cur_stride, r, rs, height, half, out);
  }
}

}  // namespace vk::video_detail
