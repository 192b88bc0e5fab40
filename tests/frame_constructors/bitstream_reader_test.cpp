#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "frame_constructors/bitstream_reader.h"
#include "stream_builder.h"

namespace VAV {
namespace {

using fcon_test::BitPacker;
using fcon_test::Bytes;

// Packs a string of '0'/'1' characters.
Bytes FromBits(const char* bits) {
  BitPacker b;
  for (const char* c = bits; *c; ++c) b.Put(*c == '1', 1);
  return b.Take();
}

TEST(BitstreamReader, ExpGolombCodes) {
  struct Case {
    const char* bits;
    std::uint32_t ue;
    std::int32_t se;
  };
  const Case cases[] = {
      {"1", 0, 0},          {"010", 1, 1},         {"011", 2, -1},        {"00100", 3, 2},
      {"00101", 4, -2},     {"00111", 6, -3},      {"0001000", 7, 4},     {"000010001", 16, -8},
  };
  for (const Case& c : cases) {
    const Bytes b = FromBits(c.bits);
    BitstreamReader u(b.data(), b.size());
    EXPECT_EQ(u.TakeUnsignedExpGolomb(), c.ue) << c.bits;
    EXPECT_FALSE(u.Failed()) << c.bits;
    BitstreamReader s(b.data(), b.size());
    EXPECT_EQ(s.TakeSignedExpGolomb(), c.se) << c.bits;
  }
}

TEST(BitstreamReader, ExpGolombLongestCodeAndTooManyZeros) {
  // 31 zeros, a 1 and 31 ones: the largest code, 2^32 - 2.
  std::string bits(31, '0');
  bits += std::string(32, '1');
  Bytes b = FromBits(bits.c_str());
  BitstreamReader r(b.data(), b.size());
  EXPECT_EQ(r.TakeUnsignedExpGolomb(), 0xFFFFFFFEu);
  EXPECT_FALSE(r.Failed());
  // 32 zeros are refused, within the data and past its end.
  const Bytes zeros(8, 0x00);
  BitstreamReader z(zeros.data(), zeros.size());
  EXPECT_EQ(z.TakeUnsignedExpGolomb(), 0u);
  EXPECT_TRUE(z.Failed());
  const Bytes few = {0x00};
  BitstreamReader e(few.data(), few.size());
  e.TakeUnsignedExpGolomb();
  EXPECT_TRUE(e.Failed());
}

TEST(BitstreamReader, TakeBitsSkipAndPointer) {
  const Bytes b = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11};
  BitstreamReader r(b.data(), b.size());
  EXPECT_EQ(r.TakeBits(0), 0u);
  EXPECT_EQ(r.TakeBits(32), 0x12345678u);
  EXPECT_EQ(r.CurrentBytePointer(), b.data() + 4);
  EXPECT_EQ(r.TakeBits(4), 0x9u);
  EXPECT_EQ(r.CurrentBytePointer(), b.data() + 4);  // the byte holding the next bit
  // Skip what is cached, the next whole byte and 5 bits of the one after.
  BitstreamReader s(b.data(), b.size());
  s.TakeBits(3);
  s.SkipAhead(5 + 8 + 5);
  EXPECT_EQ(s.TakeBits(3), 0x56u & 7u);
  EXPECT_EQ(s.PeekBit(), 0u);
  EXPECT_EQ(s.TakeBits(8), 0x78u);
  EXPECT_FALSE(s.Failed());
}

TEST(BitstreamReader, ReadsZerosPastTheEndAndFlagsIt) {
  const Bytes b = {0xFF, 0xFF};
  BitstreamReader r(b.data(), b.size());
  EXPECT_EQ(r.TakeBits(16), 0xFFFFu);
  EXPECT_FALSE(r.Failed());  // reading exactly to the end is fine
  EXPECT_EQ(r.TakeBits(8), 0u);
  EXPECT_TRUE(r.Failed());
  BitstreamReader s(b.data(), b.size());
  s.SkipAhead(17);
  EXPECT_TRUE(s.Failed());
  BitstreamReader t(b.data(), b.size());
  t.SkipAhead(~0ull);  // a length from a stream must not walk memory
  EXPECT_TRUE(t.Failed());
  BitstreamReader empty(nullptr, 10);
  EXPECT_EQ(empty.TakeBit(), 0u);
  EXPECT_TRUE(empty.Failed());
}

TEST(H264BitstreamReader, EmulationPreventionRemoval) {
  struct Case {
    Bytes in;
    Bytes out;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x03, 0x01, 0xAA}, {0x00, 0x00, 0x01, 0xAA}},
      {{0x00, 0x00, 0x03, 0x03, 0xAA}, {0x00, 0x00, 0x03, 0xAA}},
      {{0x00, 0x00, 0x03, 0x04}, {0x00, 0x00, 0x03, 0x04}},  // kept before a byte above 3
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x00, 0x00, 0x01}},
      {{0x00, 0x03, 0x00, 0x01}, {0x00, 0x03, 0x00, 0x01}},  // one zero is not enough
  };
  for (const Case& c : cases) {
    H264BitstreamReader r(c.in.data(), c.in.size());
    Bytes got;
    for (std::size_t i = 0; i < c.out.size(); ++i) got.push_back(static_cast<std::uint8_t>(r.TakeBits(8)));
    EXPECT_EQ(got, c.out);
    EXPECT_FALSE(r.Failed());
    r.TakeBits(8);
    EXPECT_TRUE(r.Failed()) << "everything was read";
  }
}

TEST(H264BitstreamReader, SkipAndPointerHonourRemovedBytes) {
  // 11 00 00 03 01 22 33: the payload is 11 00 00 01 22 33.
  const Bytes b = {0x11, 0x00, 0x00, 0x03, 0x01, 0x22, 0x33};
  H264BitstreamReader r(b.data(), b.size());
  r.SkipAhead(4 * 8);  // 11 00 00 01
  EXPECT_EQ(r.CurrentBytePointer(), b.data() + 5);
  EXPECT_EQ(r.TakeBits(8), 0x22u);
  H264BitstreamReader s(b.data(), b.size());
  s.SkipAhead(3 * 8);
  EXPECT_EQ(s.CurrentBytePointer(), b.data() + 4);  // the 03 is not a payload byte
  EXPECT_EQ(s.TakeBits(8), 0x01u);
}

}  // namespace
}  // namespace VAV
