// Bounded MSB-first bit writer over a caller's byte span.
//
// Bits collect in a 64-bit accumulator and leave it as big-endian bytes.
// The writer never stores past the capacity it was started with: the first
// store that would pass it sets the overflow flag, and from then on bits are
// only counted, so the caller learns how much room the data needed and that
// what it holds is incomplete.
#pragma once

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

  // Appends the `n` low bits of `value` (1 <= n <= 32), most significant first.
  // The value must fit in n bits.
  void WriteBits(uint32_t value, int n) {
    if (used_ + n <= 64) {
      acc_ = (acc_ << n) | value;
      used_ += n;
      if (used_ == 64) Spill();
      return;
    }
    const int room = 64 - used_;
    const int rest = n - room;
    acc_ = (acc_ << room) | (static_cast<uint64_t>(value) >> rest);
    used_ = 64;
    Spill();
    acc_ = value & ((uint64_t{1} << rest) - 1);
    used_ = rest;
  }

  // Pads with zero bits to the next byte boundary.
  void AlignToByte() {
    const int pad = (8 - (used_ & 7)) & 7;
    if (pad) WriteBits(0, pad);
  }

  // Byte-aligns, then appends the start code 0x00000100 | code.
  void WriteStartCode(uint32_t code) {
    AlignToByte();
    WriteBits(0x100u | code, 32);
  }

  // Stores what the accumulator holds (the last byte zero-padded) and
  // answers the number of bytes the data takes (also counted past overflow).
  uint32_t FlushBits() {
    AlignToByte();
    const int bytes = used_ >> 3;
    for (int i = 0; i < bytes; ++i) {
      const uint8_t b = static_cast<uint8_t>(acc_ >> (8 * (bytes - 1 - i)));
      if (!overflow_ && pos_ < end_) {
        *pos_++ = b;
      } else {
        overflow_ = true;
        ++lost_bytes_;
      }
    }
    acc_ = 0;
    used_ = 0;
    return ByteCount();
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
  uint32_t Capacity() const { return static_cast<uint32_t>(end_ - start_); }

 private:
  void Spill() {
    if (!overflow_ && end_ - pos_ >= 8) {
      const uint64_t be = __builtin_bswap64(acc_);
      std::memcpy(pos_, &be, 8);
      pos_ += 8;
    } else {
      // A truncated picture is never emitted, so from here on only the
      // count matters.
      overflow_ = true;
      lost_bytes_ += 8;
    }
    acc_ = 0;
    used_ = 0;
  }

  uint8_t* start_ = nullptr;
  uint8_t* pos_ = nullptr;
  uint8_t* end_ = nullptr;
  uint64_t acc_ = 0;
  int used_ = 0;
  uint64_t lost_bytes_ = 0;
  bool overflow_ = false;
};

}  // namespace VAV
