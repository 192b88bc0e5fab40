// AVX2 variants of the memory family; the CRC folds with carry-less multiplies
// where the processor has them.
#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include "memory_tables.h"

namespace vk::memory_detail {
namespace {

void swap_avx2(std::uint8_t* d, const std::uint8_t* s, std::size_t bytes, __m256i order) {
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_shuffle_epi8(v, order));
  }
}

// Each block is loaded before it is stored, so dst == src works.
void swap16_avx2(void* dst, const void* src, std::size_t count) {
  const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                         3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  const std::size_t done = count / 16 * 16;
  swap_avx2(d, s, done * 2, order);
  swap16_scalar(d + 2 * done, s + 2 * done, count - done);
}

void swap32_avx2(void* dst, const void* src, std::size_t count) {
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  const std::size_t done = count / 8 * 8;
  swap_avx2(d, s, done * 4, order);
  swap32_scalar(d + 4 * done, s + 4 * done, count - done);
}

// Bit k set: a start at `at + k` has the pattern's first and last bytes.
inline std::uint32_t candidates(const std::uint8_t* at, std::size_t m, __m256i first,
                                __m256i final) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + m - 1));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, final))));
}

std::ptrdiff_t find_avx2(const void* data, std::size_t size, const void* pattern,
                         std::size_t m) {
  if (m == 0) return 0;
  if (m > size) return -1;
  const auto* d = static_cast<const std::uint8_t*>(data);
  const auto* p = static_cast<const std::uint8_t*>(pattern);
  const std::size_t last = size - m;  // last possible start
  const __m256i first = _mm256_set1_epi8(static_cast<char>(p[0]));
  const __m256i final = _mm256_set1_epi8(static_cast<char>(p[m - 1]));
  std::size_t i = 0;
  auto verify = [&](std::uint64_t mask) -> std::ptrdiff_t {
    while (mask) {
      const std::size_t bit = static_cast<std::size_t>(__builtin_ctzll(mask));
      if (m <= 2 || std::memcmp(d + i + bit + 1, p + 1, m - 2) == 0) {
        return static_cast<std::ptrdiff_t>(i + bit);
      }
      mask &= mask - 1;
    }
    return -1;
  };
  for (; i + 63 <= last; i += 64) {
    const std::uint64_t mask = candidates(d + i, m, first, final) |
                               std::uint64_t{candidates(d + i + 32, m, first, final)} << 32;
    if (mask) {
      const std::ptrdiff_t r = verify(mask);
      if (r >= 0) return r;
    }
  }
  for (; i + 31 <= last; i += 32) {
    const std::uint32_t mask = candidates(d + i, m, first, final);
    if (mask) {
      const std::ptrdiff_t r = verify(mask);
      if (r >= 0) return r;
    }
  }
  return find_tail(d, size, i, p, m);
}

// --- CRC-32/MPEG-2 by folding -------------------------------------------------
// The message, read as a polynomial with the first bit highest, is reduced
// modulo P 128 bits at a time: a 128-bit remainder A followed by a block B
// continues as A·x^128 + B, and A·x^128 = A_hi·x^192 + A_lo·x^128 is congruent
// to A_hi·(x^192 mod P) + A_lo·(x^128 mod P), which fits in 96 bits. The CRC
// of the whole is then (A·x^32) mod P, i.e. the byte-wise CRC of A from 0.
// The running CRC is xored onto the first 32 message bits, as its definition says.

constexpr std::uint64_t x_pow_mod_p(int n) {
  std::uint64_t r = 1;
  for (int i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x100000000ull) r ^= 0x104C11DB7ull;
  }
  return r;
}

__attribute__((target("pclmul"))) inline __m128i fold(__m128i a, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

__attribute__((target("pclmul"))) std::uint32_t crc32_fold(std::uint32_t crc, const void* data,
                                                           std::size_t size) {
  if (size < 64) return crc32_slice8(crc, data, size);
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Byte 0 becomes the most significant byte of the 128-bit value.
  const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  auto load = [&](const std::uint8_t* at) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reverse);
  };
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(x_pow_mod_p(192)),
                                      static_cast<long long>(x_pow_mod_p(128)));
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(x_pow_mod_p(576)),
                                      static_cast<long long>(x_pow_mod_p(512)));
  __m128i x0 = _mm_xor_si128(load(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  size -= 64;
  for (; size >= 64; size -= 64, p += 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
  }
  __m128i x = _mm_xor_si128(fold(x0, k128), x1);
  x = _mm_xor_si128(fold(x, k128), x2);
  x = _mm_xor_si128(fold(x, k128), x3);
  for (; size >= 16; size -= 16, p += 16) x = _mm_xor_si128(fold(x, k128), load(p));
  alignas(16) std::uint8_t remainder[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(remainder), _mm_shuffle_epi8(x, reverse));
  return crc32_slice8(crc32_slice8(0, remainder, 16), p, size);
}

bool has_pclmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL);
}

}  // namespace

const MemoryTable* avx2_table() {
  static const MemoryTable table = {copy_scalar, move_scalar, fill_scalar,
                                    swap16_avx2, swap32_avx2, find_avx2,
                                    has_pclmul() ? crc32_fold : crc32_slice8,
                                    "avx2"};
  return &table;
}

}  // namespace vk::memory_detail
