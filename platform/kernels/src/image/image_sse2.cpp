// SSE2 row primitives of the image family: 16 pixels per step, the rest by the
// scalar rows.
#include <emmintrin.h>

#include "image_tables.h"

namespace vk::image_detail {
namespace {

// Luma and chroma bytes of 16 packed pixels (32 bytes), as two 16-bit-lane
// vectors each.
inline void separate(const std::uint8_t* s, int luma_offset, __m128i* luma, __m128i* chroma) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
  // Each 16-bit lane holds an even-addressed byte in its low half and the next odd one in its high
  // half. Mask and shift leave values of 0..255, so the packs below never saturate.
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i a_lo = _mm_and_si128(a, low), b_lo = _mm_and_si128(b, low);
  const __m128i a_hi = _mm_srli_epi16(a, 8), b_hi = _mm_srli_epi16(b, 8);
  if (luma_offset == 0) {
    *luma = _mm_packus_epi16(a_lo, b_lo);
    *chroma = _mm_packus_epi16(a_hi, b_hi);
  } else {
    *luma = _mm_packus_epi16(a_hi, b_hi);
    *chroma = _mm_packus_epi16(a_lo, b_lo);
  }
}

void split422_sse2(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y,
                   std::uint8_t* u, std::uint8_t* v) {
  std::size_t x = 0;
  const __m128i low = _mm_set1_epi16(0x00FF);
  // One step takes 32 source bytes and yields 16 luma, 8 U and 8 V bytes.
  for (; x + 16 <= width; x += 16) {
    __m128i luma, chroma;  // chroma: U0 V0 U1 V1 ...
    separate(src + 2 * x, luma_offset, &luma, &chroma);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), luma);
    // The same even/odd separation, applied once more to the alternating chroma, leaves the eight
    // U bytes in the low half and the eight V bytes in the high half.
    const __m128i uv = _mm_packus_epi16(_mm_and_si128(chroma, low), _mm_srli_epi16(chroma, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(uv, 8));
  }
  // x is a multiple of 16 here, so the tail starts on a whole pixel pair and x / 2 is exact. Width
  // 21 leaves 5 pixels, read from src + 32 and written to y + 16, u + 8 and v + 8.
  split422_scalar(src + 2 * x, width - x, luma_offset, y + x, u + x / 2, v + x / 2);
}

void luma422_sse2(const std::uint8_t* src, std::size_t width, int luma_offset, std::uint8_t* y) {
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i luma, chroma;
    separate(src + 2 * x, luma_offset, &luma, &chroma);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), luma);
  }
  luma422_scalar(src + 2 * x, width - x, luma_offset, y + x);
}

void join422_sse2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                  std::size_t width, int luma_offset, std::uint8_t* dst) {
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    // The 8-byte loads stay within the chroma rows, which advance only 8 bytes per step;
    // interleaving gives U0 V0 U1 V1 and so on.
    const __m128i chroma =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)),
                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)));
    // The first operand of an unpack lands on the even bytes, so swapping the operands selects the
    // byte order. The low halves make pixels 0..7, the high halves pixels 8..15.
    const __m128i first = luma_offset == 0 ? _mm_unpacklo_epi8(luma, chroma)
                                           : _mm_unpacklo_epi8(chroma, luma);
    const __m128i second = luma_offset == 0 ? _mm_unpackhi_epi8(luma, chroma)
                                            : _mm_unpackhi_epi8(chroma, luma);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * x + 16), second);
  }
  // The scalar row also repeats the last luma when width is odd; with nothing left over it writes
  // nothing.
  join422_scalar(y + x, u + x / 2, v + x / 2, width - x, luma_offset, dst + 2 * x);
}

constexpr ImageTable kSse2 = {split422_sse2, luma422_sse2, join422_sse2, "sse2"};

}  // namespace

const ImageTable* sse2_table() { return &kSse2; }

}  // namespace vk::image_detail
