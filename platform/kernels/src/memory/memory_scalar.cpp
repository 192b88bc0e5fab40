// Scalar references of the memory family. Plain, obviously right code: every
// other variant is tested against these.
#include <array>
#include <cstring>

#include "memory_tables.h"

namespace vk::memory_detail {

// The size test makes an empty call a no-op even with null pointers, which memcpy, memmove and
// memset do not accept even for zero bytes.
void copy_scalar(void* dst, const void* src, std::size_t size) {
  if (size) std::memcpy(dst, src, size);
}

void move_scalar(void* dst, const void* src, std::size_t size) {
  if (size) std::memmove(dst, src, size);
}

void fill_scalar(void* dst, std::uint8_t value, std::size_t size) {
  if (size) std::memset(dst, value, size);
}

// Byte-wise so that in-place calls and any alignment need no special case.
void swap16_scalar(void* dst, const void* src, std::size_t count) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  for (std::size_t i = 0; i < count; ++i, d += 2, s += 2) {
    const std::uint8_t b0 = s[0], b1 = s[1];
    d[0] = b1;
    d[1] = b0;
  }
}

void swap32_scalar(void* dst, const void* src, std::size_t count) {
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  for (std::size_t i = 0; i < count; ++i, d += 4, s += 4) {
    // All four bytes are read before the first write, so dst may equal src.
    const std::uint8_t b0 = s[0], b1 = s[1], b2 = s[2], b3 = s[3];
    d[0] = b3;
    d[1] = b2;
    d[2] = b1;
    d[3] = b0;
  }
}

std::ptrdiff_t find_scalar(const void* data, std::size_t size, const void* pattern,
                           std::size_t pattern_size) {
  // An empty pattern matches at 0, even in empty data.
  if (pattern_size == 0) return 0;
  // This must come before last is computed, or the unsigned subtraction would wrap.
  if (pattern_size > size) return -1;
  const auto* d = static_cast<const std::uint8_t*>(data);
  const auto* p = static_cast<const std::uint8_t*>(pattern);
  const std::size_t last = size - pattern_size;
  // The bound is inclusive: size 5 with a pattern of 3 tries starts 0, 1 and 2.
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t k = 0;
    while (k < pattern_size && d[i + k] == p[k]) ++k;
    if (k == pattern_size) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

namespace {

// Entry i is the register after byte i is shifted through from zero, highest bit first. For i = 1
// the bit reaches the top after seven shifts and the eighth drops it, leaving 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

// kSlice[k][b]: the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_slice_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  t[0] = kCrcTable;
  for (int k = 1; k < 8; ++k) {
    // Appending a zero byte is one crc32_scalar step with a data byte of 0, applied to the
    // previous table's entry.
    for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ kCrcTable[t[k - 1][i] >> 24];
  }
  return t;
}
constexpr auto kSlice = make_slice_tables();

// Byte 0 goes to the top, matching the highest-bit-first CRC whatever the host's byte order or the
// alignment of p.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

// Nothing is inverted at the start or end, so the result can be passed back as crc to continue
// with the next piece of data.
std::uint32_t crc32_scalar(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* d = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ d[i]];
  return crc;
}

std::uint32_t crc32_slice8(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* d = static_cast<const std::uint8_t*>(data);
  for (; size >= 8; size -= 8, d += 8) {
    // The running CRC only affects the next four bytes, so it is xored into them and the eight
    // lookups become independent. A byte's table number is the count of bytes after it in the
    // block: 7 for the first, 0 for the last.
    const std::uint32_t a = load_be32(d) ^ crc;
    const std::uint32_t b = load_be32(d + 4);
    crc = kSlice[7][a >> 24] ^ kSlice[6][(a >> 16) & 0xFF] ^ kSlice[5][(a >> 8) & 0xFF] ^
          kSlice[4][a & 0xFF] ^ kSlice[3][b >> 24] ^ kSlice[2][(b >> 16) & 0xFF] ^
          kSlice[1][(b >> 8) & 0xFF] ^ kSlice[0][b & 0xFF];
  }
  // At most seven bytes remain; size 20 takes two steps and leaves four.
  return crc32_scalar(crc, d, size);
}

// The extern declaration in the header gives this const external linkage; a namespace-scope const
// would otherwise be local to its file.
const MemoryTable kScalar = {copy_scalar,   move_scalar, fill_scalar,  swap16_scalar,
                             swap32_scalar, find_scalar, crc32_scalar, "scalar"};

}  // namespace vk::memory_detail
