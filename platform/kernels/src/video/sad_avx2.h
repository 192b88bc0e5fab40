// AVX2 building blocks of the search SADs (sad_cross_avx2.cpp,
// sad_step_avx2.cpp): two block rows per register ([y | y+1]). Internal
// linkage, as video_simd.h; include only from files compiled for AVX2.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vk::video_detail {
namespace {

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i pair(const std::uint8_t* p, std::ptrdiff_t stride) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load(p)), load(p + stride), 1);
}
// The pair after rows [y | y+1]: [y+2 | y+3], or row y+2 alone (the last a
// call reads) when y+2 is the block's height.
inline __m256i next_pair(const std::uint8_t* p, std::ptrdiff_t stride, bool last) {
  return last ? _mm256_castsi128_si256(load(p)) : pair(p, stride);
}
// [y-1 | y] from [y-2 | y-1] and [y | y+1]; [y+1 | y+2] likewise.
inline __m256i shifted(__m256i first, __m256i second) { return _mm256_permute2x128_si256(first, second, 0x21); }

// Rows [y | y+1] at column 0 from the same rows at columns -1 and 1: bytes
// 1..15 of the first and byte 14 of the second.
inline __m256i centre_of(__m256i left, __m256i right) {
  return _mm256_alignr_epi8(_mm256_srli_si256(right, 14), left, 1);
}

// (a + b + c + d + 2) >> 2 from the pair means ab, cd and the pair xors.
inline __m256i mean4(__m256i ab, __m256i cd, __m256i xab, __m256i xcd) {
  const __m256i odd = _mm256_and_si256(_mm256_or_si256(xab, xcd),
                                       _mm256_and_si256(_mm256_xor_si256(ab, cd), _mm256_set1_epi8(1)));
  return _mm256_sub_epi8(_mm256_avg_epu8(ab, cd), odd);
}

// The sweep of a vertical half-sample centre over columns -1, 0 and 1, two
// rows at a time: visit(current, left, right, column0, column0_below) with the
// four-sample means of columns (-1, 0) and (0, 1) over rows (y, y+1), and
// column 0 at rows y and y+1.
template <int kHeight, class Visit>
inline void half_y_sweep(const std::uint8_t* cur, std::ptrdiff_t cur_stride, const std::uint8_t* r,
                         std::ptrdiff_t rs, Visit&& visit) {
  const std::ptrdiff_t rs2 = 2 * rs;
  __m256i l = pair(r - 1, rs), m = pair(r, rs), n = pair(r + 1, rs);
  for (int y = 0; y < kHeight; y += 2, r += rs2, cur += 2 * cur_stride) {
    const bool last = y + 2 == kHeight;
    const __m256i c = pair(cur, cur_stride);
    const __m256i la = next_pair(r + rs2 - 1, rs, last), ma = next_pair(r + rs2, rs, last),
                  na = next_pair(r + rs2 + 1, rs, last);
    const __m256i lb = shifted(l, la), mb = shifted(m, ma), nb = shifted(n, na);
    const __m256i vl = _mm256_avg_epu8(l, lb), vm = _mm256_avg_epu8(m, mb), vn = _mm256_avg_epu8(n, nb);
    const __m256i xl = _mm256_xor_si256(l, lb), xm = _mm256_xor_si256(m, mb), xn = _mm256_xor_si256(n, nb);
    visit(c, mean4(vl, vm, xl, xm), mean4(vm, vn, xm, xn), m, mb);
    l = la;
    m = ma;
    n = na;
  }
}

// Every 64-bit partial sum fits 32 bits: pair them as [s0 s1], [s2 s3] and
// add the four partials of each across. `fill` is or-ed in (all ones in the
// slots a kernel leaves out).
inline void store_sums(__m256i s0, __m256i s1, __m256i s2, __m256i s3, std::uint32_t out[4],
                       __m128i fill = _mm_setzero_si128()) {
  const __m256i s01 = _mm256_or_si256(s0, _mm256_slli_epi64(s1, 32));
  const __m256i s23 = _mm256_or_si256(s2, _mm256_slli_epi64(s3, 32));
  const __m256i t = _mm256_add_epi32(_mm256_unpacklo_epi64(s01, s23), _mm256_unpackhi_epi64(s01, s23));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(_mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1)), fill));
}

}  // namespace
}  // namespace vk::video_detail
