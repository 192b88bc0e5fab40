// AVX2 scan-order mask of non-zero levels: the zero tests packed to bytes,
// each quarter broadcast and shuffled into scan order (ScanMask::pick), one
// byte mask per half of the scan.
#include <immintrin.h>

#include "video_internal.h"

namespace vk::video_detail {

std::uint64_t avx2::scan_mask(const std::int16_t level[64], const ScanMask& mask) {
  const __m256i zero = _mm256_setzero_si256();
  const auto load = [&](int i) {
    return _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(level + i)), zero);
  };
  const __m256i low = _mm256_packs_epi16(load(0), load(16));
  const __m256i high = _mm256_packs_epi16(load(32), load(48));
  const __m256i quarter[4] = {_mm256_permute2x128_si256(low, low, 0x00), _mm256_permute2x128_si256(low, low, 0x11),
                              _mm256_permute2x128_si256(high, high, 0x00),
                              _mm256_permute2x128_si256(high, high, 0x11)};
  std::uint64_t zeros = 0;
  for (int h = 0; h < 2; ++h) {
    __m256i s = zero;
    for (int q = 0; q < 4; ++q) {
      const __m256i pick = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask.pick[h][q]));
      s = _mm256_or_si256(s, _mm256_shuffle_epi8(quarter[q], pick));
    }
    zeros |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(s))) << (32 * h);
  }
  return ~zeros;
}

}  // namespace vk::video_detail
