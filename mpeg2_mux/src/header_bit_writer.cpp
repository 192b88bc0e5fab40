/*
 * Packs header fields into a caller's buffer, most significant bit first, holding the byte in
 * progress in currentByte and dropping bits once AtEnd() is true.
 */
#include "mpeg2_mux/header_bit_writer.h"

#include "vk/memory.h"

namespace VAV {

void HeaderBitWriter::Init(uint8_t* buffer, int bufferSize, bool zero) {
  if (zero && buffer && bufferSize > 0) vk::zero_bytes(buffer, static_cast<size_t>(bufferSize));
  bufferStart = cursor = buffer;
  size = buffer ? (bufferSize > 0 ? bufferSize : 0) : 0;
  currentByte = 0;
  freeBits = 8;
}

void HeaderBitWriter::SkipBits(int n) {
  while (n > 0 && !AtEnd()) {
    const int k = n < freeBits ? n : freeBits;
    freeBits -= k;
    n -= k;
    if (freeBits == 0) {
      ++cursor;
      freeBits = 8;
      // Picks up the byte already there, so a later partial write keeps its other bits.
      currentByte = AtEnd() ? 0 : *cursor;
    }
  }
}

void HeaderBitWriter::PutBits(uint32_t value, int n) {
  if (n <= 0) return;
  if (n > 32) n = 32;
  // A 32-bit field skips the mask, since shifting by 32 is undefined.
  if (n < 32) value &= (1u << n) - 1u;
  while (n > 0 && !AtEnd()) {
    const int k = n < freeBits ? n : freeBits;
    // Highest remaining bits go first: 12 bits of 0xABC on a fresh byte give 0xAB, then 0xC at
    // shift 4.
    const uint32_t bits = (value >> (n - k)) & ((1u << k) - 1u);
    const int shift = freeBits - k;
    const uint32_t mask = ((1u << k) - 1u) << shift;
    currentByte = static_cast<uint8_t>((currentByte & ~mask) | (bits << shift));
    freeBits -= k;
    n -= k;
    *cursor = currentByte;
    if (freeBits == 0) {
      ++cursor;
      freeBits = 8;
      currentByte = AtEnd() ? 0 : *cursor;
    }
  }
}

}  // namespace VAV
