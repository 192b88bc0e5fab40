/*
 * Writes and reads bit fields, most significant bit first, over a byte buffer, and computes a
 * 16-bit CRC with polynomial 0x8005. Two writers share BitState: PutCachedBits collects bits in
 * acc and stores whole bytes, so FlushBitWriter must follow before the last partial byte is in
 * memory, while PutBits stores straight into native 32-bit words that SwapWordsToBigEndian later
 * puts in stream order. accBits means something different to each, so one stream must stay with
 * one writer. Running past the end sets overrun instead of touching memory.
 */
#include "vav/mpa/bitstream.h"

namespace VAV {
namespace {

// Bits shifted above 15 are left in r and dropped by the final cast. For byte 1, seven shifts
// bring 0x0100 to 0x8000 and the eighth applies the polynomial, giving 0x8005.
constexpr std::uint16_t crc_entry(unsigned byte) {
  unsigned r = byte << 8;
  for (int i = 0; i < 8; ++i) r = (r & 0x8000) ? ((r << 1) ^ 0x8005) : (r << 1);
  return static_cast<std::uint16_t>(r);
}

struct CrcTable {
  std::uint16_t v[256];
  constexpr CrcTable() : v() {
    for (unsigned i = 0; i < 256; ++i) v[i] = crc_entry(i);
  }
};
constexpr CrcTable kCrc;

inline std::uint32_t bit_step(std::uint32_t r, unsigned bit) {
  const unsigned top = (r >> 15) & 1;
  r = (r << 1) & 0xFFFF;
  return (top ^ bit) ? (r ^ 0x8005) : r;
}

// Equals eight bit_step calls, so whole bytes and single bits can be mixed freely within one CRC.
inline std::uint32_t byte_step(std::uint32_t r, unsigned byte) {
  return (kCrc.v[((r >> 8) ^ byte) & 0xFF] ^ (r << 8)) & 0xFFFF;
}

// The position advances even past the end, so BitPosition still tells how long the output would
// have been.
inline void emit(BitState* s, std::uint8_t byte) {
  if (s->current < s->end) {
    *s->current = byte;
  } else {
    s->overrun = 1;
  }
  ++s->current;
}

}  // namespace

// R(i) lists eight consecutive entries; 32 uses fill the 256.
const std::uint16_t Crc16Table[256] = {
#define R(i) kCrc.v[i], kCrc.v[i + 1], kCrc.v[i + 2], kCrc.v[i + 3], kCrc.v[i + 4], kCrc.v[i + 5], kCrc.v[i + 6], kCrc.v[i + 7]
    R(0),   R(8),   R(16),  R(24),  R(32),  R(40),  R(48),  R(56),  R(64),  R(72),  R(80),
    R(88),  R(96),  R(104), R(112), R(120), R(128), R(136), R(144), R(152), R(160), R(168),
    R(176), R(184), R(192), R(200), R(208), R(216), R(224), R(232), R(240), R(248),
#undef R
};

void StartBitWriter(BitState* s, std::uint8_t* address, std::uint8_t* end) {
  StartBitWriterAt(s, address, end, 0);
}

// The bits already used in the first byte are preloaded into acc, so the next emitted byte stores
// them back unchanged. Bit 20 gives byte 2 with accBits 4 and its top four bits in acc.
void StartBitWriterAt(BitState* s, std::uint8_t* buffer, std::uint8_t* end, std::int64_t bit) {
  s->start = buffer;
  s->end = end;
  s->current = buffer + bit / 8;
  s->accBits = static_cast<std::int32_t>(bit % 8);
  s->overrun = 0;
  s->acc = 0;
  if (s->accBits) {
    if (s->current < end) {
      s->acc = *s->current >> (8 - s->accBits);
    } else {
      s->overrun = 1;
    }
  }
  s->saved = {s->current, s->acc, s->accBits};
}

// Bits of value above n are masked off. At most 7 bits wait between calls, so 32 more always fit
// in acc.
void PutCachedBits(BitState* s, std::uint32_t value, int n) {
  const std::uint64_t v = n >= 32 ? value : (value & ((std::uint32_t{1} << n) - 1));
  s->acc = (s->acc << n) | v;
  s->accBits += n;
  while (s->accBits >= 8) {
    s->accBits -= 8;
    emit(s, static_cast<std::uint8_t>(s->acc >> s->accBits));
  }
  s->acc &= (std::uint64_t{1} << s->accBits) - 1;
}

// Merges the waiting bits with the low bits already in memory and leaves the state alone, so
// writing can go on afterwards and neighbours of a patched field survive.
void FlushBitWriter(BitState* s) {
  if (s->accBits == 0) return;
  if (s->current >= s->end) {
    s->overrun = 1;
    return;
  }
  const int keep = 8 - s->accBits;
  const unsigned low = *s->current & ((1u << keep) - 1);
  *s->current = static_cast<std::uint8_t>((s->acc << keep) | low);
}

std::int64_t BitPosition(const BitState* s) { return (s->current - s->start) * 8 + s->accBits; }

std::int32_t BitWriterByteCount(const BitState* s) { return static_cast<std::int32_t>(BitPosition(s) / 8); }

void SaveBitState(BitState* s) { s->saved = {s->current, s->acc, s->accBits}; }

// Only the position and waiting bits go back; bytes stored since the save and the overrun flag
// stay.
void RestoreBitState(BitState* s) {
  s->current = s->saved.current;
  s->acc = s->saved.acc;
  s->accBits = s->saved.accBits;
}

void StartBitReader(BitState* s, const std::uint8_t* start, const std::uint8_t* end) {
  // The reader never writes; the pointers are shared with the writer's record.
  s->start = const_cast<std::uint8_t*>(start);
  s->end = const_cast<std::uint8_t*>(end);
  s->current = s->start;
  s->acc = 0;
  s->accBits = 0;
  s->overrun = 0;
  s->saved = {s->current, 0, 0};
}

// Here accBits counts the bits consumed in the current byte. With 6 consumed and n = 5, the low 2
// bits come first, then the top 3 of the next byte.
std::uint32_t GetBits(BitState* s, int n) {
  std::uint32_t v = 0;
  while (n > 0) {
    const int avail = 8 - s->accBits;
    const int take = n < avail ? n : avail;
    unsigned byte = 0;
    if (s->current < s->end) {
      byte = *s->current;
    } else {
      s->overrun = 1;
    }
    const unsigned bits = (byte >> (avail - take)) & ((1u << take) - 1);
    v = (take == 32 ? 0 : (v << take)) | bits;
    n -= take;
    s->accBits += take;
    if (s->accBits == 8) {
      s->accBits = 0;
      // Past the end the position stays put: the bits read as 0 and the
      // overrun flag says so (and an empty reader may have no buffer at all).
      if (s->current < s->end) ++s->current;
    }
  }
  return v;
}

void AlignBitsToByte(BitState* s) {
  if (s->accBits) {
    s->accBits = 0;
    if (s->current < s->end) ++s->current;
  }
}

void StartWordWriter(BitState* s, std::uint32_t* words, std::uint8_t* end) {
  StartBitWriter(s, reinterpret_cast<std::uint8_t*>(words), end);
}

namespace {
std::uint32_t* WordAt(BitState* s) {
  if (s->current + 4 > s->end) {
    s->overrun = 1;
    return nullptr;
  }
  return reinterpret_cast<std::uint32_t*>(s->current);
}
}  // namespace

// Value must have no bits above n, since they would be ORed into the earlier fields. With 28 bits
// used and n = 12, the top 4 bits finish this word and the low 8 open the next, whose remainder is
// zeroed.
void PutBits(BitState* s, std::uint32_t value, int n) {
  // accBits counts the bits already used in the current word.
  const int b = 32 - s->accBits;
  std::uint32_t* p = WordAt(s);
  const std::uint32_t old = (p && b < 32) ? *p : 0u;
  const std::uint32_t keep = b == 32 ? 0u : (old & ~((std::uint32_t{1} << b) - 1));
  if (b > n) {
    if (p) *p = keep | (value << (b - n));
    s->accBits += n;
    return;
  }
  if (p) *p = keep | (b == 32 ? value : (value >> (n - b)));
  s->current += 4;
  s->accBits = n - b;
  if (s->accBits) {
    std::uint32_t* q = WordAt(s);
    if (q) *q = value << (32 - s->accBits);
  }
}

// Count is in bytes: 10 swaps two words and returns the 2 bytes left over.
std::int32_t SwapWordsToBigEndian(std::uint32_t* words, std::int32_t count) {
  for (std::int32_t i = 0; i < count / 4; ++i) words[i] = __builtin_bswap32(words[i]);
  return count % 4;
}

// Five bytes hold any field of 1 to 32 bits at offsets 0 to 7. Bytes past the end read as zero,
// yet the cursor still moves on.
std::uint32_t ReadBitsFromBytes(const std::uint8_t** cursor, int* bitOffset, int n, const std::uint8_t* end) {
  const std::uint8_t* c = *cursor;
  std::uint64_t x = 0;
  for (int i = 0; i < 5; ++i) x = (x << 8) | (c + i < end ? c[i] : 0u);
  const std::uint32_t v = static_cast<std::uint32_t>((x << (24 + *bitOffset)) >> (64 - n));
  const int o = *bitOffset + n;
  *cursor = c + o / 8;
  *bitOffset = o % 8;
  return v;
}

void AlignByteCursor(const std::uint8_t** cursor, int* bitOffset) {
  if (*bitOffset) {
    ++*cursor;
    *bitOffset = 0;
  }
}

void Crc16Init(std::uint32_t* reg) { *reg = 0xFFFF; }

// Single bits run up to a byte boundary, then whole bytes through the table, then the remaining
// top bits of the last byte.
void Crc16Update(const std::uint8_t* bytes, int bit, std::int64_t n, std::uint32_t* reg) {
  std::uint32_t r = *reg & 0xFFFF;
  bytes += bit / 8;
  bit %= 8;
  if (bit && n > 0) {
    const unsigned b = *bytes++;
    for (; bit < 8 && n > 0; ++bit, --n) r = bit_step(r, (b >> (7 - bit)) & 1);
  }
  for (; n >= 8; n -= 8) r = byte_step(r, *bytes++);
  if (n > 0) {
    const unsigned b = *bytes;
    for (int i = 0; i < n; ++i) r = bit_step(r, (b >> (7 - i)) & 1);
  }
  *reg = r;
}

// Reads the buffer from the current position onwards; bits waiting in acc are not seen.
void Crc16UpdateFromWriter(const BitState* s, std::int64_t n, std::uint32_t* reg) {
  Crc16Update(s->current, s->accBits, n, reg);
}

void Crc16UpdateFromAddress(const std::uint8_t* address, std::int64_t n, std::uint32_t* reg) {
  Crc16Update(address, 0, n, reg);
}

void Crc16UpdateValue(std::uint32_t value, int count, std::uint32_t* reg) {
  std::uint32_t r = *reg & 0xFFFF;
  for (int i = count - 1; i >= 0; --i) r = bit_step(r, (value >> i) & 1);
  *reg = r;
}

void Crc16UpdateZeroBits(std::int64_t n, std::uint32_t* reg) {
  std::uint32_t r = *reg & 0xFFFF;
  for (; n >= 8; n -= 8) r = byte_step(r, 0);
  for (; n > 0; --n) r = bit_step(r, 0);
  *reg = r;
}

}  // namespace VAV
