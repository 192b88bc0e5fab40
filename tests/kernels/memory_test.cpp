// Memory family: the scalar references against known answers, and every
// variant this processor runs against the scalar references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vk/memory.h"

namespace {

using vk::Level;
using vk::MemoryTable;

// The vk:: qualifier is required: an unqualified call would find this zero-argument wrapper
// instead of the library function that takes the table getter.
std::vector<const MemoryTable*> runnable_tables() {
  return vk::runnable_tables(&vk::memory_table);
}

// Dereferenced without a null check, so the scalar table has to exist on every processor that runs
// these tests.
const MemoryTable& ref() { return *vk::memory_table(Level::Scalar); }

// Draws ints and narrows them, because the standard does not allow uint8_t as the distribution's
// type. max_value is inclusive: 1 yields only the bytes 0 and 1.
std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n, int max_value = 255) {
  std::uniform_int_distribution<int> d(0, max_value);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(d(rng));
  return v;
}

// Bitwise CRC straight from the definition, independent of the table code.
std::uint32_t crc_bitwise(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Each byte enters at the top of the register, most significant bit first. Nothing is inverted
    // at the end, so a returned value can be passed back as crc to continue over the next bytes.
    crc ^= static_cast<std::uint32_t>(p[i]) << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TEST(MemoryAlloc, AlignmentsSizesAndRefusals) {
  for (std::size_t align = 1; align <= vk::kMaxAlignment; align *= 2) {
    // Size 0 must still yield a non-null, aligned pointer that free_aligned accepts.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{4097}}) {
      void* p = vk::alloc_aligned(size, align);
      ASSERT_NE(p, nullptr) << size << " " << align;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
      if (size) std::memset(p, 0xA5, size);  // the whole span is writable (ASan checks)
      vk::free_aligned(p);
    }
  }
  struct Bad {
    std::size_t size, align;
  };
  // 0 and 3 are not powers of two; 128 is one, so it is refused as too large an alignment.
  // Rounding SIZE_MAX - 10 up to 64 would wrap past zero, while SIZE_MAX / 2 + 1 does not wrap but
  // exceeds what ptrdiff_t can hold.
  for (Bad b : {Bad{16, 0}, Bad{16, 3}, Bad{16, 128}, Bad{SIZE_MAX, 16}, Bad{SIZE_MAX - 10, 64},
                Bad{SIZE_MAX / 2 + 1, 8}}) {
    EXPECT_EQ(vk::alloc_aligned(b.size, b.align), nullptr) << b.size << " " << b.align;
  }
  vk::free_aligned(nullptr);
}

TEST(MemoryCrc, KnownAnswersAndContinuation) {
  const char* check = "123456789";
  EXPECT_EQ(vk::crc32_mpeg2(check, 9), 0x0376E6E7u);
  // With no input the initial register comes back unchanged, which also shows that no final XOR is
  // applied.
  EXPECT_EQ(vk::crc32_mpeg2(check, 0), 0xFFFFFFFFu);
  // A PAT section with its CRC appended leaves a zero remainder.
  std::uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
  const std::uint32_t crc = vk::crc32_mpeg2(pat, sizeof pat);
  std::uint8_t with_crc[sizeof pat + 4];
  std::memcpy(with_crc, pat, sizeof pat);
  // The CRC goes in most significant byte first (shifts 24, 16, 8, 0), the order in which the
  // register consumes bytes; any other order would not cancel to zero.
  for (int i = 0; i < 4; ++i) with_crc[sizeof pat + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  EXPECT_EQ(vk::crc32_mpeg2(with_crc, sizeof with_crc), 0u);
  std::mt19937 rng(7);
  for (const MemoryTable* t : runnable_tables()) {
    for (std::size_t n : {0, 1, 3, 7, 8, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 1000, 4099}) {
      for (std::size_t off : {0, 1, 5}) {
        // The vector ends exactly at the last byte to be read, so AddressSanitizer can catch a
        // variant that loads past the input.
        auto buf = random_bytes(rng, n + off);
        const std::uint32_t seed = static_cast<std::uint32_t>(rng());
        EXPECT_EQ(t->crc32(seed, buf.data() + off, n), crc_bitwise(seed, buf.data() + off, n))
            << t->name << " n=" << n << " off=" << off;
        // Split at every kind of point: the running form must join up.
        const std::size_t cut = n / 3;
        // The inner result seeds the outer call. For n = 1000 the parts are 333 and 667 bytes; for
        // n = 1 the first part is empty and must return its seed unchanged.
        EXPECT_EQ(t->crc32(t->crc32(vk::kCrc32Mpeg2Init, buf.data() + off, cut),
                           buf.data() + off + cut, n - cut),
                  crc_bitwise(vk::kCrc32Mpeg2Init, buf.data() + off, n))
            << t->name;
      }
    }
  }
}

TEST(MemorySwap, EveryVariantMatchesReferenceAtAnyAlignmentInPlaceOrNot) {
  std::mt19937 rng(11);
  const std::uint8_t known[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t out[8];
  // The count is in elements, not bytes: 4 of 16 bits and 2 of 32 bits both cover the 8 bytes. In
  // the expected strings \10 is octal for 8.
  ref().swap16(out, known, 4);
  EXPECT_EQ(std::memcmp(out, "\2\1\4\3\6\5\10\7", 8), 0);
  ref().swap32(out, known, 2);
  EXPECT_EQ(std::memcmp(out, "\4\3\2\1\10\7\6\5", 8), 0);
  for (const MemoryTable* t : runnable_tables()) {
    for (int width : {2, 4}) {
      auto fn = width == 2 ? t->swap16 : t->swap32;
      auto ref_fn = width == 2 ? ref().swap16 : ref().swap32;
      for (std::size_t count : {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100, 1027}) {
        for (std::size_t soff : {0, 1, 3}) {
          for (std::size_t doff : {0, 2, 5}) {
            const std::size_t bytes = count * width;
            auto src = random_bytes(rng, bytes + soff + 40);
            // Both buffers start as identical 0xCC bytes and are compared whole, so a write before
            // doff or beyond the last element fails too.
            std::vector<std::uint8_t> want(bytes + doff + 40, 0xCC), got(want);
            ref_fn(want.data() + doff, src.data() + soff, count);
            fn(got.data() + doff, src.data() + soff, count);
            ASSERT_EQ(got, want) << t->name << " w=" << width << " n=" << count << " s=" << soff
                                 << " d=" << doff;
          }
          // In place.
          auto a = random_bytes(rng, count * width + soff + 8);
          auto b = a;
          ref_fn(a.data() + soff, a.data() + soff, count);
          fn(b.data() + soff, b.data() + soff, count);
          ASSERT_EQ(a, b) << t->name << " in place w=" << width << " n=" << count;
        }
      }
    }
  }
}

TEST(MemoryFind, EveryVariantMatchesReference) {
  std::mt19937 rng(5);
  const std::uint8_t start_code[] = {0, 0, 1};
  for (const MemoryTable* t : runnable_tables()) {
    // Fixed cases: pattern at the ends, a partial pattern cut by the end,
    // a pattern longer than the span, the empty pattern.
    const std::uint8_t s1[] = {0, 0, 1, 9};
    EXPECT_EQ(t->find(s1, 4, start_code, 3), 0) << t->name;
    const std::uint8_t s2[] = {9, 9, 0, 0, 1};
    EXPECT_EQ(t->find(s2, 5, start_code, 3), 2) << t->name;
    const std::uint8_t s3[] = {9, 9, 9, 0, 0};
    EXPECT_EQ(t->find(s3, 5, start_code, 3), -1) << t->name;
    // A span of 2 holds only the leading zeros of a match that continues in memory, so a variant
    // that looks past the span would wrongly return 0.
    EXPECT_EQ(t->find(s1, 2, start_code, 3), -1) << t->name;
    EXPECT_EQ(t->find(s1, 4, start_code, 0), 0) << t->name;
    EXPECT_EQ(t->find(s1, 0, start_code, 3), -1) << t->name;
    for (int trial = 0; trial < 600; ++trial) {
      // The first 300 trials use spans of 0 to 79 bytes, the rest up to 4999, reaching both
      // short-input handling and long main loops.
      const std::size_t n = rng() % (trial < 300 ? 80 : 5000);
      const std::size_t off = rng() % 7;
      // Small alphabets make near-misses and real matches common.
      auto buf = random_bytes(rng, n + off, trial % 3 == 0 ? 1 : (trial % 3 == 1 ? 3 : 255));
      std::size_t plen = 1 + rng() % (trial % 5 == 0 ? 40 : 4);
      std::vector<std::uint8_t> pat;
      if (n > 0 && rng() % 2) {
        // Take the pattern from the buffer, often from its very end.
        plen = std::min(plen, n);
        // plen was capped at n above, so the unsigned n - plen cannot wrap, and the + 1 both
        // admits the last possible start and keeps the modulus above zero.
        const std::size_t at = (rng() % 3 == 0) ? n - plen : rng() % (n - plen + 1);
        pat.assign(buf.begin() + off + at, buf.begin() + off + at + plen);
      } else {
        pat = random_bytes(rng, plen, 3);
      }
      const auto want = ref().find(buf.data() + off, n, pat.data(), pat.size());
      ASSERT_EQ(t->find(buf.data() + off, n, pat.data(), pat.size()), want)
          << t->name << " n=" << n << " plen=" << pat.size() << " off=" << off;
    }
  }
}

TEST(MemoryMove, CopyMoveFillMatchReferenceBothDirections) {
  std::mt19937 rng(3);
  for (const MemoryTable* t : runnable_tables()) {
    for (std::size_t n : {0, 1, 15, 31, 32, 33, 100, 257, 4096, 10001}) {
      for (std::ptrdiff_t shift : {-65, -33, -1, 1, 7, 32, 64}) {
        auto base = random_bytes(rng, n + 200);
        auto a = base, b = base;
        // The block starts at 100 with 100 spare bytes on either side, so shifts of -65 to 64 stay
        // inside. Negative shifts put the destination below the source and positive ones above,
        // which need opposite copy directions when the ranges overlap.
        ref().move(a.data() + 100 + shift, a.data() + 100, n);
        t->move(b.data() + 100 + shift, b.data() + 100, n);
        ASSERT_EQ(a, b) << t->name << " move n=" << n << " shift=" << shift;
      }
      auto src = random_bytes(rng, n + 3);
      std::vector<std::uint8_t> a(n + 8, 1), b(n + 8, 1);
      // The source is read up to its exact end, while the destination keeps 1 byte before and 7
      // after that must retain the value 1.
      t->copy(b.data() + 1, src.data() + 3, n);
      ref().copy(a.data() + 1, src.data() + 3, n);
      ASSERT_EQ(a, b) << t->name << " copy n=" << n;
      t->fill(b.data() + 3, 0x5A, n);
      ref().fill(a.data() + 3, 0x5A, n);
      ASSERT_EQ(a, b) << t->name << " fill n=" << n;
    }
  }
  std::uint8_t z[5] = {1, 2, 3, 4, 5};
  // Only the middle three bytes may change; the 1 and 5 at the ends reveal a write outside the
  // span.
  vk::zero_bytes(z + 1, 3);
  EXPECT_EQ(std::memcmp(z, "\1\0\0\0\5", 5), 0);
}

}  // namespace
