// Bounded MSB-first bit writer over a caller's byte span.
//
// Each write appends its bits to an accumulator and stores the accumulator's
// whole bytes at once (one unaligned 8-byte store, without a branch on the
// bit count), so fewer than 8 bits wait between writes. The writer never
// stores past the capacity it was started with: within the last 8 bytes it
// stores byte by byte, the first byte that would pass the capacity sets the
// overflow flag, and from then on bits are only counted, so the caller
// learns how much room the data needed and that what it holds is incomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VAV {

class EncoderBitWriter {
 public:
  // Starts writing at `buffer`, which holds `capacity` bytes.
  void Start(uint8_t* buffer, uint32_t capacity) {
    start_ = buffer;
    pos_ = buffer;
    end_ = buffer + capacity;
    acc_ = 0;
    used_ = 0;
    lost_bytes_ = 0;
    overflow_ = false;
  }

  // Appends the `n` low bits of `value` (1 <= n <= 56), most significant first.
  // The value must fit in n bits.
  void WriteBits(uint64_t value, int n) {
    acc_ = (acc_ << n) | value;
    used_ += static_cast<uint32_t>(n);
    if (end_ - pos_ >= 8) {
      StoreWhole();
    } else {
      StoreNearEnd();
    }
  }

  // True when `bytes` more bytes fit before the last 8: until that many have
  // been written, WriteBitsRoomy may stand for WriteBits.
  bool Roomy(uint32_t bytes) const { return end_ - pos_ >= static_cast<ptrdiff_t>(bytes) + 8; }

  // WriteBits without the test for the end, for a hot loop that tested
  // Roomy for all it writes.
  void WriteBitsRoomy(uint64_t value, int n) {
    acc_ = (acc_ << n) | value;
    used_ += static_cast<uint32_t>(n);
    StoreWhole();
  }

  // Pads with zero bits to the next byte boundary.
  void AlignToByte() {
    const int pad = static_cast<int>((8 - (used_ & 7)) & 7);
    if (pad) WriteBits(0, pad);
  }

  // Byte-aligns, then appends the start code 0x00000100 | code.
  void WriteStartCode(uint32_t code) {
    AlignToByte();
    WriteBits(0x100u | code, 32);
  }

  // Pads the last byte with zero bits and answers the number of bytes the
  // data takes (also counted past overflow).
  uint32_t FlushBits() {
    AlignToByte();
    acc_ = 0;
    used_ = 0;
    return ByteCount();
  }

  // Takes over where `copy` stopped: a copy of this writer that a hot loop
  // wrote through, since a local copy stays in registers. Field by field,
  // so nothing is read back through memory just written.
  void ContinueFrom(const EncoderBitWriter& copy) {
    pos_ = copy.pos_;
    acc_ = copy.acc_;
    used_ = copy.used_;
    lost_bytes_ = copy.lost_bytes_;
    overflow_ = copy.overflow_;
  }

  // Bits appended since Start.
  uint64_t BitsWritten() const {
    return (static_cast<uint64_t>(pos_ - start_) + lost_bytes_) * 8 + static_cast<uint64_t>(used_);
  }
  uint32_t ByteCount() const {
    return static_cast<uint32_t>((BitsWritten() + 7) / 8);
  }
  bool Overflowed() const { return overflow_; }
  uint8_t* BufferStart() const { return start_; }

 private:
  // The whole bytes of the accumulator in one 8-byte store; bytes past the
  // whole ones are stored too and overwritten later.
  void StoreWhole() {
    const uint64_t be = __builtin_bswap64(acc_ << (64 - used_));
    std::memcpy(pos_, &be, 8);
    pos_ += used_ >> 3;
    used_ &= 7;
  }

  // The whole bytes of the accumulator, one at a time, within the capacity.
  void StoreNearEnd() {
    for (; used_ >= 8; used_ -= 8) {
      if (!overflow_ && pos_ < end_) {
        *pos_++ = static_cast<uint8_t>(acc_ >> (used_ - 8));
      } else {
        // A truncated picture is never emitted, so from here on only the
        // count matters.
        overflow_ = true;
        ++lost_bytes_;
      }
    }
  }

  uint8_t* start_ = nullptr;
  uint8_t* pos_ = nullptr;
  uint8_t* end_ = nullptr;
  uint64_t acc_ = 0;
  uint32_t used_ = 0;
  uint64_t lost_bytes_ = 0;
  bool overflow_ = false;
};

}  // namespace VAV
