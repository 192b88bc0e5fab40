// Bit writer, reader and CRC-16.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mpa_test_util.h"
#include "vav/mpa/bitstream.h"

using namespace VAV;

namespace {

// Folds n bits, starting at bit offset `bit` of p, into a freshly set register, so that each call
// is independent of the one before.
std::uint32_t CrcOf(const std::uint8_t* p, int bit, long n) {
  std::uint32_t r;
  Crc16Init(&r);
  Crc16Update(p, bit, n, &r);
  return r;
}

// 0xAEE7 is the published check value for polynomial 0x8005 with an all-ones start; the length is
// in bits, 9 characters x 8 = 72. The table entries follow from the polynomial: entry 2 is 0x8005
// shifted left with its carry folded back, 0x000A ^ 0x8005 = 0x800F, and entry 3 is entry 1 ^
// entry 2 = 0x000A.
TEST(Crc16, CheckValueTableAndEmptyRange) {
  const char* s = "123456789";
  std::uint32_t r;
  Crc16Init(&r);
  Crc16UpdateFromAddress(reinterpret_cast<const std::uint8_t*>(s), 72, &r);
  EXPECT_EQ(r, 0xAEE7u);
  // A length of zero must leave the register alone even when the start is inside a byte.
  Crc16Update(reinterpret_cast<const std::uint8_t*>(s), 3, 0, &r);
  EXPECT_EQ(r, 0xAEE7u);
  EXPECT_EQ(Crc16Table[0], 0u);
  EXPECT_EQ(Crc16Table[1], 0x8005u);
  EXPECT_EQ(Crc16Table[2], 0x800Fu);
  EXPECT_EQ(Crc16Table[3], 0x000Au);
}

// The fixed seed makes a failure repeatable. The furthest bit touched is 39 + 200 = 239, well
// inside the 512 bits of the buffer.
TEST(Crc16, AnyStartOffsetAndLengthMatchesTheBitByBitDefinition) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> buf(64);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  for (int start = 0; start < 40; start += 3) {
    for (long n : {0L, 1L, 7L, 8L, 13L, 32L, 33L, 100L, 200L}) {
      EXPECT_EQ(CrcOf(buf.data(), start, n), mpatest::CrcBits(buf.data(), start, n)) << start << " " << n;
    }
  }
  // Bytes folded from an address 1..3 bytes past a word boundary equal the same
  // bytes folded from an aligned copy.
  alignas(4) std::uint8_t aligned[40];
  for (int off = 1; off < 4; ++off) {
    std::memcpy(aligned, buf.data() + off, sizeof aligned);
    std::uint32_t a, b;
    Crc16Init(&a);
    Crc16Init(&b);
    // 8 * 37 + 5 = 301 bits ends inside the 38th byte, so the tail after the last whole byte is
    // covered too and the 40 copied bytes suffice.
    Crc16UpdateFromAddress(buf.data() + off, 8 * 37 + 5, &a);
    Crc16UpdateFromAddress(aligned, 8 * 37 + 5, &b);
    EXPECT_EQ(a, b);
  }
}

TEST(Crc16, ZeroBitsEqualZeroValuesAndZeroBytes) {
  const std::uint8_t zeros[16] = {};
  for (int n = 0; n <= 100; ++n) {
    std::uint32_t a, b, c;
    Crc16Init(&a);
    Crc16Init(&b);
    Crc16Init(&c);
    Crc16UpdateZeroBits(n, &a);
    // A single value carries at most 32 bits, so longer runs are compared with the zero bytes
    // alone.
    if (n <= 32) {
      Crc16UpdateValue(0, n, &b);
      EXPECT_EQ(a, b) << n;
    }
    Crc16UpdateFromAddress(zeros, n, &c);
    EXPECT_EQ(a, c) << n;
  }
}

// The writer owns mem[3] to mem[7], five bytes. After one byte is flushed, ten 32-bit puts offer
// 40 bytes for the four left: the overrun is flagged, mem[7] is still filled and mem[8] onwards
// keeps its guard value.
TEST(BitWriter, KeepsTheBytesAroundItAndNeverLeavesItsBuffer) {
  std::uint8_t mem[16];
  std::memset(mem, 0xA5, sizeof mem);
  BitState w;
  // Three bytes ahead of the start and the guard bytes behind the end survive.
  StartBitWriter(&w, mem + 3, mem + 8);
  PutCachedBits(&w, 0x3C, 8);
  FlushBitWriter(&w);
  EXPECT_EQ(mem[0], 0xA5);
  EXPECT_EQ(mem[2], 0xA5);
  EXPECT_EQ(mem[3], 0x3C);
  EXPECT_EQ(mem[4], 0xA5);
  for (int i = 0; i < 10; ++i) PutCachedBits(&w, 0xFFFFFFFFu, 32);
  FlushBitWriter(&w);
  EXPECT_EQ(w.overrun, 1);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(mem[i], 0xA5) << i;
  EXPECT_EQ(mem[7], 0xFF);
}

// The 16 zeros split into 3, 8 and 5 bits: 11111000 is 0xF8, then 0x00, then 00000111 is 0x07. The
// position ends at 5 + 16 = 21.
TEST(BitWriter, StartsMidByteAndFlushKeepsTheBitsBehind) {
  std::uint8_t mem[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  BitState w;
  // Bits 5..20 replaced by zeros: the bits before and after stay ones.
  StartBitWriterAt(&w, mem, mem + 4, 5);
  PutCachedBits(&w, 0, 16);
  FlushBitWriter(&w);
  EXPECT_EQ(mem[0], 0xF8);
  EXPECT_EQ(mem[1], 0x00);
  EXPECT_EQ(mem[2], 0x07);
  EXPECT_EQ(mem[3], 0xFF);
  EXPECT_EQ(BitPosition(&w), 21);
}

TEST(BitWriter, CountsAndRoundTripsThroughTheReader) {
  std::vector<std::uint8_t> buf(4096, 0);
  BitState w;
  StartBitWriter(&w, buf.data(), buf.data() + buf.size());
  PutCachedBits(&w, 0xABC, 12);
  // The count is of whole bytes: 12 bits give 1, and 12 + 28 = 40 bits give 5.
  EXPECT_EQ(BitWriterByteCount(&w), 1);
  // Only the low 28 bits are stored, so the reader gets 0xBCDEF12 back without the leading A.
  PutCachedBits(&w, 0xABCDEF12u, 28);
  EXPECT_EQ(BitWriterByteCount(&w), 5);
  std::mt19937 rng(9);
  std::vector<std::pair<std::uint32_t, int>> puts;
  for (int i = 0; i < 500; ++i) {
    const int n = 1 + static_cast<int>(rng() % 32);
    // A width of 32 is handled apart because shifting a 32-bit one by 32 is undefined. The 500
    // puts need at most 2000 bytes, so the buffer cannot overrun.
    const std::uint32_t v = n == 32 ? rng() : (rng() & ((1u << n) - 1));
    puts.emplace_back(v, n);
    PutCachedBits(&w, v, n);
  }
  // The last bits may still be in the writer's cache, so the flush must come before reading.
  FlushBitWriter(&w);
  EXPECT_EQ(w.overrun, 0);
  BitState r;
  StartBitReader(&r, buf.data(), buf.data() + buf.size());
  EXPECT_EQ(GetBits(&r, 12), 0xABCu);
  EXPECT_EQ(GetBits(&r, 28), 0xBCDEF12u);
  for (const auto& [v, n] : puts) ASSERT_EQ(GetBits(&r, n), v);
}

TEST(BitReader, AlignsToBytesAndReadsZerosPastTheEnd) {
  const std::uint8_t data[3] = {0x81, 0x42, 0xFF};
  BitState r;
  StartBitReader(&r, data, data + 3);
  AlignBitsToByte(&r);  // at a boundary: nothing moves
  // 0x81 is 10000001: the first three bits are 100, or 4, and aligning skips the other five. The
  // last read takes 0xFF and four zeros from past the end, giving 0xFF0.
  EXPECT_EQ(GetBits(&r, 3), 4u);
  AlignBitsToByte(&r);
  EXPECT_EQ(GetBits(&r, 8), 0x42u);
  EXPECT_EQ(GetBits(&r, 12), 0xFF0u);
  EXPECT_EQ(r.overrun, 1);
}

// A reader never moves past its end: a long read over a short (or empty,
// buffer-less) input reads zeros, flags the overrun and keeps its position
// within a byte of the end.
TEST(BitReader, StaysAtTheEndOfShortAndEmptyInput) {
  const std::uint8_t one[1] = {0xA5};
  struct Case {
    const std::uint8_t* start;
    std::size_t size;
  } cases[] = {{nullptr, 0}, {one, 1}};
  for (const Case& c : cases) {
    BitState r;
    StartBitReader(&r, c.start, c.start + c.size);
    std::uint32_t ones = 0;
    // Adds up the values read, not the number of one bits. Forty reads of 7 bits ask for 280 bits,
    // far more than either input has.
    for (int i = 0; i < 40; ++i) ones += GetBits(&r, 7);
    AlignBitsToByte(&r);
    EXPECT_EQ(r.overrun, 1);
    EXPECT_EQ(r.current, c.start + c.size);
    EXPECT_LE(BitPosition(&r), std::int64_t(c.size) * 8 + 7);
    EXPECT_EQ(ones, c.size ? 0x52u + 0x40u : 0u);  // 1010010 then 1 and zeros
  }
}

TEST(WordWriter, NativeWordsSwapIntoTheSameStreamAsTheByteWriter) {
  std::mt19937 rng(21);
  std::vector<std::uint32_t> words(200, 0xDEADBEEF);
  std::vector<std::uint8_t> bytes(800, 0);
  BitState w, b;
  StartWordWriter(&w, words.data(), reinterpret_cast<std::uint8_t*>(words.data()) + 790);
  StartBitWriter(&b, bytes.data(), bytes.data() + bytes.size());
  long bits = 0;
  // Stopping 64 bits early leaves room for the last put of up to 32 bits, so no overrun can happen
  // in the loop.
  while (bits < 790 * 8 - 64) {
    const int n = 1 + static_cast<int>(rng() % 32);
    const std::uint32_t v = n == 32 ? rng() : (rng() & ((1u << n) - 1));
    PutBits(&w, v, n);
    PutCachedBits(&b, v, n);
    bits += n;
  }
  FlushBitWriter(&b);
  EXPECT_EQ(w.overrun, 0);
  // Ten bytes hold two words, which are swapped, and two spare bytes, which are returned. The next
  // call starts at the third word, because swapping the first two again would undo them.
  EXPECT_EQ(SwapWordsToBigEndian(words.data(), 10), 2);  // two words and two bytes left
  SwapWordsToBigEndian(words.data() + 2, static_cast<std::int32_t>(bits / 8 / 4 * 4) - 8);
  EXPECT_EQ(0, std::memcmp(words.data(), bytes.data(), bits / 8 / 4 * 4));
  // Past the end nothing is written.
  for (int i = 0; i < 80; ++i) PutBits(&w, 0, 32);
  EXPECT_EQ(w.overrun, 1);
  // The end is at byte 790 and words[198] starts at byte 792, so it must keep its fill.
  EXPECT_EQ(words[198], 0xDEADBEEFu);
}

TEST(ByteCursor, ReadsAcrossBytesAndNeverPastTheEnd) {
  const std::uint8_t data[3] = {0x03, 0xC0, 0xAA};
  const std::uint8_t* c = data;
  int off = 6;
  EXPECT_EQ(ReadBitsFromBytes(&c, &off, 4, data + 3), 0xFu);  // last two bits of one byte, first two of the next
  EXPECT_EQ(c, data + 1);
  EXPECT_EQ(off, 2);
  AlignByteCursor(&c, &off);
  EXPECT_EQ(c, data + 2);
  EXPECT_EQ(off, 0);
  AlignByteCursor(&c, &off);
  EXPECT_EQ(c, data + 2);
  // Eight bits are left for a read of 32; the missing 24 come back as zeros below 0xAA.
  EXPECT_EQ(ReadBitsFromBytes(&c, &off, 32, data + 3), 0xAA000000u);
}

}  // namespace
