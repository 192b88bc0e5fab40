// SSE2 variants of the memory family (every x86-64 processor has them).
#include <emmintrin.h>

#include <cstring>

#include "memory_tables.h"

namespace vk::memory_detail {
namespace {

inline __m128i swap16x8(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Each block is loaded before it is stored, so dst == src works.
void swap16_sse2(void* dst, const void* src, std::size_t count) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), swap16x8(v));
  }
  swap16_scalar(d + 2 * i, s + 2 * i, count - i);
}

void swap32_sse2(void* dst, const void* src, std::size_t count) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);  // swap the 16-bit halves
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), swap16x8(v));
  }
  swap32_scalar(d + 4 * i, s + 4 * i, count - i);
}

// Candidates are positions whose first and last pattern bytes both match; the
// bytes between are compared only for those.
std::ptrdiff_t find_sse2(const void* data, std::size_t size, const void* pattern,
                         std::size_t m) {
  if (m == 0) return 0;
  if (m > size) return -1;
  const auto* d = static_cast<const std::uint8_t*>(data);
  const auto* p = static_cast<const std::uint8_t*>(pattern);
  const std::size_t last = size - m;  // last possible start
  const __m128i first = _mm_set1_epi8(static_cast<char>(p[0]));
  const __m128i final = _mm_set1_epi8(static_cast<char>(p[m - 1]));
  std::size_t i = 0;
  for (; i + 15 <= last; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (m <= 2 || std::memcmp(d + i + bit + 1, p + 1, m - 2) == 0) {
        return static_cast<std::ptrdiff_t>(i + bit);
      }
      mask &= mask - 1;
    }
  }
  return find_tail(d, size, i, p, m);
}

constexpr MemoryTable kSse2 = {copy_scalar,   move_scalar, fill_scalar,  swap16_sse2,
                               swap32_sse2,   find_sse2,   crc32_slice8, "sse2"};

}  // namespace

const MemoryTable* sse2_table() { return &kSse2; }

}  // namespace vk::memory_detail
