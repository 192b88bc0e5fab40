// Builders of small MPEG video and audio byte strings for the frame
// constructor tests.
#pragma once

#include <cstdint>
#include <vector>

namespace fcon_test {

using Bytes = std::vector<std::uint8_t>;

// Writes bit fields, most significant bit first, into byte strings and assembles them into MPEG
// video headers, slices and whole pictures. Each header builder fills its own packer and takes the
// bytes, so every piece starts and ends on a byte boundary and pieces can be joined with Append.
// Picture puts them in stream order: sequence data, GOP, picture header, coding extension, slice.
class BitPacker {
 public:
  // Bits of `value` above `bits` are dropped, and `bits` may be at most 32, the width of the
  // shifted value. Put(5, 3) on an empty packer leaves the single byte 0xA0.
  void Put(std::uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
      ++count_;
    }
  }
  void Align() {
    while (count_ % 8) Put(0, 1);
  }
  Bytes Take() {
    Align();
    return bytes_;
  }

 private:
  Bytes bytes_;
  int count_ = 0;
};

inline void Append(Bytes* to, const Bytes& what) { to->insert(to->end(), what.begin(), what.end()); }

inline Bytes StartCode(std::uint8_t code) { return {0, 0, 1, code}; }

struct SequenceFields {
  std::uint32_t width = 176, height = 144, aspect = 2, rateCode = 3, bitRate400 = 2500;
  bool intraMatrix = false, nonIntraMatrix = false;
};

inline Bytes SequenceHeader(const SequenceFields& f = {}) {
  BitPacker b;
  // A start code is written as one 32-bit number: 0x1B3 gives 00 00 01 B3.
  b.Put(0x1B3, 32);
  b.Put(f.width, 12);
  b.Put(f.height, 12);
  b.Put(f.aspect, 4);
  b.Put(f.rateCode, 4);
  b.Put(f.bitRate400, 18);
  b.Put(1, 1);
  b.Put(20, 10);
  b.Put(0, 1);
  b.Put(f.intraMatrix, 1);
  // Each matrix adds 64 bytes to the 12 of the plain header.
  if (f.intraMatrix) for (int i = 0; i < 64; ++i) b.Put(16, 8);
  b.Put(f.nonIntraMatrix, 1);
  if (f.nonIntraMatrix) for (int i = 0; i < 64; ++i) b.Put(16, 8);
  return b.Take();
}

inline Bytes SequenceExtension(bool progressive) {
  BitPacker b;
  b.Put(0x1B5, 32);
  b.Put(1, 4);
  b.Put(0x48, 8);  // main profile, main level
  b.Put(progressive, 1);
  b.Put(1, 2);     // 4:2:0
  b.Put(0, 2);
  b.Put(0, 2);
  b.Put(0, 12);
  b.Put(1, 1);
  b.Put(0, 8);
  b.Put(0, 1);
  b.Put(0, 2);
  b.Put(0, 5);
  return b.Take();
}

inline Bytes GopHeader() { return {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00}; }

inline Bytes PictureHeader(std::uint32_t type, std::uint32_t temporalReference = 0) {
  BitPacker b;
  b.Put(0x100, 32);
  b.Put(temporalReference, 10);
  b.Put(type, 3);
  b.Put(0xFFFF, 16);
  if (type == 2 || type == 3) b.Put(0x7, 4);  // full_pel / f_code
  if (type == 3) b.Put(0x7, 4);
  b.Put(0, 1);
  return b.Take();
}

inline Bytes PictureCodingExtension(std::uint32_t structure, bool topFieldFirst, bool progressiveFrame) {
  BitPacker b;
  b.Put(0x1B5, 32);
  b.Put(8, 4);
  b.Put(0xFFFF, 16);
  b.Put(0, 2);
  b.Put(structure, 2);
  b.Put(topFieldFirst, 1);
  b.Put(0, 7);
  b.Put(progressiveFrame, 1);
  b.Put(0, 1);
  return b.Take();
}

// A slice start code and `n` payload bytes that hold no start code.
inline Bytes Slice(std::size_t n, std::uint8_t row = 1) {
  Bytes s = StartCode(row);
  // The payload cycles through 0x55 to 0x5B. With no zero byte in it, no 00 00 01 prefix can
  // arise.
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<std::uint8_t>(0x55 + (i % 7)));
  return s;
}

// One picture: optional sequence header (+extension) and GOP, picture
// header, optional coding extension, a slice.
struct PictureSpec {
  std::uint32_t type = 1;
  bool sequence = false;
  bool gop = false;
  bool mpeg2 = true;
  bool progressive = false;
  bool codingExtension = true;
  std::size_t sliceBytes = 40;
};

inline Bytes Picture(const PictureSpec& s) {
  Bytes out;
  if (s.sequence) {
    Append(&out, SequenceHeader());
    if (s.mpeg2) Append(&out, SequenceExtension(s.progressive));
  }
  if (s.gop) Append(&out, GopHeader());
  Append(&out, PictureHeader(s.type));
  if (s.mpeg2 && s.codingExtension) Append(&out, PictureCodingExtension(3, true, s.progressive));
  Append(&out, Slice(s.sliceBytes));
  return out;
}

}  // namespace fcon_test
