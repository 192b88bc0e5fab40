// Hand-made H.264 units (no start code) for the parser and frame-constructor
// tests: a bit writer with Exp-Golomb codes, a baseline sequence set, a
// picture set and slice headers.
#pragma once

#include <cstdint>
#include <vector>

namespace h264_units {

using Unit = std::vector<std::uint8_t>;

class Bits {
 public:
  void Put(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }
  void Ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    Put(0, len);
    Put(std::uint32_t(x), len + 1);
  }
  void Se(std::int32_t v) { Ue(v > 0 ? std::uint32_t(2 * v - 1) : std::uint32_t(-2 * v)); }
  Unit Done() {
    PutBit(1);  // rbsp stop bit
    while (bit_) PutBit(0);
    bytes_.push_back(0x80);  // trailing data so no read reaches the end
    return bytes_;
  }

 private:
  void PutBit(std::uint32_t b) {
    if (!bit_) bytes_.push_back(0);
    bytes_.back() |= std::uint8_t(b << (7 - bit_));
    bit_ = (bit_ + 1) & 7;
  }
  Unit bytes_;
  int bit_ = 0;
};

// Baseline SPS of a 320x240 progressive stream with timing info.
inline Unit Sps(std::uint32_t id, std::uint32_t unitsInTick, std::uint32_t timeScale) {
  Bits b;
  b.Put(0x67, 8);
  b.Put(66, 8);
  b.Put(0, 8);
  b.Put(30, 8);
  b.Ue(id);
  b.Ue(0);   // log2_max_frame_num - 4
  b.Ue(0);   // poc type 0
  b.Ue(0);   // log2_max_poc_lsb - 4
  b.Ue(1);   // num_ref_frames
  b.Put(0, 1);
  b.Ue(19);  // 20 MBs wide
  b.Ue(14);  // 15 MBs high
  b.Put(1, 1);  // frame_mbs_only
  b.Put(1, 1);  // direct 8x8
  b.Put(0, 1);  // no crop
  b.Put(1, 1);  // VUI
  b.Put(0, 1);
  b.Put(0, 1);
  b.Put(0, 1);
  b.Put(0, 1);
  b.Put(1, 1);  // timing
  b.Put(unitsInTick, 32);
  b.Put(timeScale, 32);
  b.Put(1, 1);
  return b.Done();
}

inline Unit Pps() {
  Bits b;
  b.Put(0x68, 8);
  b.Ue(0);
  b.Ue(0);
  b.Put(0, 1);
  b.Put(0, 1);
  return b.Done();
}

inline Unit Slice(std::uint32_t frameNum, std::uint32_t pocLsb, bool idr = false) {
  Bits b;
  b.Put(idr ? 0x65 : 0x61, 8);
  b.Ue(0);
  b.Ue(idr ? 7 : 5);
  b.Ue(0);
  b.Put(frameNum, 4);
  if (idr) b.Ue(0);
  b.Put(pocLsb, 4);
  return b.Done();
}

// Annex B: each unit after a four-byte start code.
inline Unit AnnexB(const std::vector<Unit>& units) {
  Unit out;
  for (const Unit& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace h264_units
