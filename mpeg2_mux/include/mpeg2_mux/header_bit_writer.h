// Most-significant-bit-first writer for the section and packet headers of the
// MPEG-2 writers. Writes by read-modify-write, so bits outside a field keep
// what the buffer held (a table writer patches one field of a stored packet).
#pragma once

#include <cstdint>

namespace VAV {

struct HeaderBitWriter {
  uint8_t* bufferStart = nullptr;
  uint8_t* cursor = nullptr;
  int size = 0;
  uint8_t currentByte = 0;
  int freeBits = 8;

  // zero: fill the buffer with 0 first. Without it the first byte counts as 0.
  void Init(uint8_t* buffer, int bufferSize, bool zero);
  // Advances n bits, loading each newly entered byte from the buffer.
  void SkipBits(int n);
  // Writes the low n bits of value (n = 1..32); higher bits of value are
  // ignored so an oversized value never spills into the neighbouring field.
  void PutBits(uint32_t value, int n);
  // Whole bytes written so far.
  int Length() const { return static_cast<int>(cursor - bufferStart); }
  bool AtEnd() const { return cursor >= bufferStart + size; }
};

}  // namespace VAV
