// AVX2 form of the zero-block forward transform (fdct_zero.cpp holds the
// reference): the two passes in registers and the zero test on the
// coefficients, stored only when some lie outside. (A bound on the second
// pass taken after the first, which skipped it for 43% of the blocks at SD
// 3 Mbit/s and 25% at 1080p 25 Mbit/s, saved instructions but cost time: one
// more branch the processor cannot predict.)
#include <immintrin.h>

#include "dct_avx2.h"

namespace vk::video_detail {
namespace {

// Whether every |coefs[k]| lies within zero_max (magnitudes as unsigned: the
// magnitude of -32768 reads as 32768, above any zero_max).
inline bool within(const __m256i coefs[4], const std::uint16_t zero_max[64]) {
  __m256i over = _mm256_setzero_si256();
  for (int k = 0; k < 4; ++k)
    over = _mm256_or_si256(over, _mm256_subs_epu16(_mm256_abs_epi16(coefs[k]), avx2::load32(zero_max + 16 * k)));
  return _mm256_testz_si256(over, over);
}

}  // namespace

bool avx2::fdct_s16_or_zero(const std::int16_t* src, std::ptrdiff_t stride, const FdctZeroLimits& limits,
                            std::int16_t out[64]) {
  constexpr int kShift = 14 + kFdctFracS16;
  __m256i rows[4], dc_terms = _mm256_setzero_si256();
  for (int r = 0; r < 4; ++r) {
    const int y0 = r < 2 ? 2 * r : 2 * r + 1, y1 = r < 2 ? 2 * r + 1 : 2 * r;  // as fdct_s16
    rows[r] = fdct_row_pass<15 - kFdctFracS16, 0>(two_rows(src + y0 * stride, src + y1 * stride), &dc_terms);
  }
  const std::int32_t sum = block_sum(dc_terms);
  const std::int32_t dc = (sum + 4) >> 3;
  __m256i coefs[4];
  if (!fdct_rows_fold(rows)) [[unlikely]] {
    // A copy: the rows' address going out would keep them in memory on the
    // common path too.
    const __m256i whole[4] = {rows[0], rows[1], rows[2], rows[3]};
    fdct_col_pass_whole<kShift>(whole, dc, out);
    for (int k = 0; k < 4; ++k) coefs[k] = load32(out + 16 * k);
    return within(coefs, limits.zero_max);
  }
  fdct_col_folded<kShift>(rows, dc, coefs);
  if (within(coefs, limits.zero_max)) return true;
  for (int k = 0; k < 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * k), coefs[k]);
  return false;
}

}  // namespace vk::video_detail
