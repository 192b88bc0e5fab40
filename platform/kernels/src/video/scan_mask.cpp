// Scan-order masks of non-zero levels: the table builder, the scalar
// reference and the SSE2 variant (a raster mask moved bit by bit, so its cost
// follows the non-zero count).
#include <emmintrin.h>

#include "video_internal.h"

namespace vk {

bool build_scan_mask(const std::uint8_t scan[64], ScanMask* out) {
  std::uint64_t seen = 0;
  for (int i = 0; i < 64; ++i) {
    if (scan[i] > 63 || (seen >> scan[i]) & 1) return false;
    seen |= std::uint64_t{1} << scan[i];
    out->scan[i] = scan[i];
    out->position[scan[i]] = static_cast<std::uint8_t>(i);
  }
  // The AVX2 variant packs the zero tests of levels 0..31 and 32..63 into
  // bytes; the pack interleaves them, so each 16-byte quarter q holds raster
  // r = 32 (q >> 1) + 16 a + 8 (q & 1) + j at byte 8 a + j (a 0..1, j 0..7).
  for (int i = 0; i < 64; ++i) {
    const int r = scan[i];
    const int k = r & 31;
    const int quarter = 2 * (r >> 5) + ((k & 15) >> 3);
    const int byte = 8 * (k >> 4) + (k & 7);
    for (int q = 0; q < 4; ++q) out->pick[i >> 5][q][i & 31] = q == quarter ? static_cast<std::uint8_t>(byte) : 0x80;
  }
  return true;
}

namespace video_detail {

std::uint64_t scalar::scan_mask(const std::int16_t level[64], const ScanMask& mask) {
  std::uint64_t out = 0;
  for (int i = 0; i < 64; ++i) {
    if (level[mask.scan[i]] != 0) out |= std::uint64_t{1} << i;
  }
  return out;
}

std::uint64_t sse2::scan_mask(const std::int16_t level[64], const ScanMask& mask) {
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t raster = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level + i)), zero);
    const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(level + i + 8)), zero);
    const auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    raster |= static_cast<std::uint64_t>(~zeros & 0xFFFFu) << i;
  }
  std::uint64_t out = 0;
  while (raster) {
    out |= std::uint64_t{1} << mask.position[__builtin_ctzll(raster)];
    raster &= raster - 1;
  }
  return out;
}

}  // namespace video_detail
}  // namespace vk
