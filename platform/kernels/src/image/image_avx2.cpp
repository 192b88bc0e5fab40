// AVX2 row primitives of the image family: 32 pixels per step, the rest by the
// scalar rows.
#include <immintrin.h>

#include "image_tables.h"

namespace vk::image_detail {
namespace {

// Luma and chroma (U0 V0 U1 V1 ...) bytes of 32 packed pixels, in order.
inline void separate(const std::uint8_t* s, int luma_offset, __m256i* luma, __m256i* chroma) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  const __m256i low = _mm256_set1_epi16(0x00FF);
  const __m256i a_lo = _mm256_and_si256(a, low), b_lo = _mm256_and_si256(b, low);
  const __m256i a_hi = _mm256_srli_epi16(a, 8), b_hi = _mm256_srli_epi16(b, 8);
  // packus works per 128-bit lane; the permute puts the quarters back in order.
  const __m256i even = _mm256_permute4x64_epi64(_mm256_packus_epi16(a_lo, b_lo), 0xD8);
  const __m256i odd = _mm256_permute4x64_epi64(_mm256_packus_epi16(a_hi, b_hi), 0xD8);
  *luma = luma_offset == 0 ? even : odd;
  *chroma = luma_offset == 0 ? odd : even;
}

void split422_avx2(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y,
                   std::uint8_t* u, std::uint8_t* v) {
  std::size_t x = 0;
  const __m256i low = _mm256_set1_epi16(0x00FF);
  for (; x + 32 <= width; x += 32) {
    __m256i luma, chroma;
    separate(src + 2 * x, luma_offset, &luma, &chroma);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), luma);
    // Per lane: 8 U then 8 V; the permute gathers all U low, all V high.
    const __m256i uv = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_and_si256(chroma, low), _mm256_srli_epi16(chroma, 8)), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  split422_scalar(src + 2 * x, width - x, luma_offset, y + x, u + x / 2, v + x / 2);
}

void luma422_avx2(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i luma, chroma;
    separate(src + 2 * x, luma_offset, &luma, &chroma);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), luma);
  }
  luma422_scalar(src + 2 * x, width - x, luma_offset, y + x);
}

void join422_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t width, int luma_offset, std::uint8_t* dst) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x));
    const __m128i u16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i v16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    // Lane 0 holds the pairs of luma 0..15, lane 1 those of luma 16..31.
    const __m256i chroma =
        _mm256_setr_m128i(_mm_unpacklo_epi8(u16, v16), _mm_unpackhi_epi8(u16, v16));
    const __m256i lo = luma_offset == 0 ? _mm256_unpacklo_epi8(luma, chroma)
                                        : _mm256_unpacklo_epi8(chroma, luma);
    const __m256i hi = luma_offset == 0 ? _mm256_unpackhi_epi8(luma, chroma)
                                        : _mm256_unpackhi_epi8(chroma, luma);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * x),
                        _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * x + 32),
                        _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  join422_scalar(y + x, u + x / 2, v + x / 2, width - x, luma_offset, dst + 2 * x);
}

constexpr ImageTable kAvx2 = {split422_avx2, luma422_avx2, join422_avx2, "avx2"};

}  // namespace

const ImageTable* avx2_table() { return &kAvx2; }

}  // namespace vk::image_detail
