// Bit-level writer and reader (most significant bit first) and the CRC-16 of
// MPEG audio frames (generator 0x8005, register preset 0xFFFF, no reflection,
// no final inversion).
//
// The writer never touches a byte outside [start, end): a frame is written into
// exactly the caller's buffer. It may start at any bit of a byte (the bits ahead
// of that position survive), so a check word can be patched into the middle of
// a frame.
#pragma once

#include <cstdint>

namespace VAV {

struct BitPosRecord {
  std::uint8_t* current;
  std::uint64_t acc;
  std::int32_t accBits;
};

struct BitState {
  std::uint8_t* start;    // first byte of the buffer
  std::uint8_t* end;      // one past the last byte the writer or reader may touch
  std::uint8_t* current;  // byte that receives (or supplies) the next bits
  std::uint64_t acc;      // writer: the bits of *current so far, low-aligned
  std::int32_t accBits;   // writer: bits in acc (0..7 between calls); reader: bits consumed in *current
  std::int32_t overrun;   // 1 once an operation wanted bytes at or past end
  BitPosRecord saved;
};

// Writer. StartBitWriter begins at the first bit of `address`; StartBitWriterAt
// at bit `bit` (0 = most significant) counted from `buffer`.
void StartBitWriter(BitState* s, std::uint8_t* address, std::uint8_t* end);
void StartBitWriterAt(BitState* s, std::uint8_t* buffer, std::uint8_t* end, std::int64_t bit);
// Appends the low n bits (1..32) of value.
void PutCachedBits(BitState* s, std::uint32_t value, int n);
// Stores the bits of the partial last byte; the low bits of that byte that were
// not written yet survive. The position does not move.
void FlushBitWriter(BitState* s);
// Bits from the first bit of `start` (for the writer: including bits of the
// first byte ahead of a mid-byte start).
std::int64_t BitPosition(const BitState* s);
// Whole bytes written or read from start.
std::int32_t BitWriterByteCount(const BitState* s);
void SaveBitState(BitState* s);
void RestoreBitState(BitState* s);

// Reader over [start, end): bits past end read as 0 and set overrun.
void StartBitReader(BitState* s, const std::uint8_t* start, const std::uint8_t* end);
std::uint32_t GetBits(BitState* s, int n);
void AlignBitsToByte(BitState* s);

// Word writer: bits go into 32-bit words held as native integers (most
// significant bit first within each word); SwapWordsToBigEndian then turns the
// words into the byte stream. `words` must be 4-byte aligned; no word at or
// past `end` is touched (overrun is set instead).
void StartWordWriter(BitState* s, std::uint32_t* words, std::uint8_t* end);
// Appends the n (1..32) bits of value (value < 2^n).
void PutBits(BitState* s, std::uint32_t value, int n);
// Byte-swaps the count / 4 whole words in place; returns count mod 4 (the bytes
// behind the last whole word, left untouched).
std::int32_t SwapWordsToBigEndian(std::uint32_t* words, std::int32_t count);

// Byte-cursor reader: n (1..32) bits from *cursor at bit *bitOffset (0..7),
// most significant first; the cursor and offset move past them. Bytes at or
// past `end` read as 0: the reader never touches them.
std::uint32_t ReadBitsFromBytes(const std::uint8_t** cursor, int* bitOffset, int n, const std::uint8_t* end);
// To the next byte boundary (nothing when already there).
void AlignByteCursor(const std::uint8_t** cursor, int* bitOffset);

// CRC-16. The register lives in a 32-bit word the caller owns.
extern const std::uint16_t Crc16Table[256];
void Crc16Init(std::uint32_t* reg);
// Folds n bits that start at bit `bit` (0 = most significant) of *bytes.
void Crc16Update(const std::uint8_t* bytes, int bit, std::int64_t n, std::uint32_t* reg);
// Folds the n bits that follow the writer's (or reader's) present position.
void Crc16UpdateFromWriter(const BitState* s, std::int64_t n, std::uint32_t* reg);
void Crc16UpdateFromAddress(const std::uint8_t* address, std::int64_t n, std::uint32_t* reg);
// Folds the low `count` bits of value, most significant first.
void Crc16UpdateValue(std::uint32_t value, int count, std::uint32_t* reg);
void Crc16UpdateZeroBits(std::int64_t n, std::uint32_t* reg);

}  // namespace VAV
